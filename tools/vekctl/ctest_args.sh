# The arguments './vek test' hands to ctest, checked before anything is
# built: ctest itself runs the whole suite for an option it does not know.
# Sourced by ./vek; expects bad_usage.

# The ctest options that take a value (the next word, or after "=" for the
# long ones), and those that take none.
CTEST_VALUE_OPTS=" -R --tests-regex -E --exclude-regex -L --label-regex -LE --label-exclude
  -I --tests-information -j --parallel -C --build-config --timeout --stop-time --repeat
  --repeat-until-fail --test-load --output-junit --output-log -O --resource-spec-file
  -FA --fixture-exclude-any -FS --fixture-exclude-setup -FC --fixture-exclude-cleanup
  --max-width --test-output-size-passed --test-output-size-failed --test-dir --no-tests "
CTEST_FLAG_OPTS=" -V --verbose -VV --extra-verbose -N --show-only -Q --quiet -U --union
  --output-on-failure --stop-on-failure --rerun-failed --schedule-random --progress
  --debug --force-new-ctest-process --print-labels --timeout-is-failure "

# in_list LIST WORD: WORD is one of the words of LIST.
in_list() { [[ "$1" == *[[:space:]]"$2"[[:space:]]* ]]; }

# check_ctest_args ARGS...: refuses (status 2) an option ctest does not
# take, an option without its value, or a word that is no option's value.
check_ctest_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      -j[0-9]*) ;;
      --*=*)
        in_list "$CTEST_VALUE_OPTS" "${1%%=*}" \
          || bad_usage "test: unknown option '${1%%=*}' (options: ./vek test --help; ctest's: ctest --help)" ;;
      -*)
        if in_list "$CTEST_VALUE_OPTS" "$1"; then
          [ $# -ge 2 ] || bad_usage "test: $1 needs a value"
          shift
        elif ! in_list "$CTEST_FLAG_OPTS" "$1"; then
          bad_usage "test: unknown option '$1' (options: ./vek test --help; ctest's: ctest --help)"
        fi ;;
      *) bad_usage "test: unexpected argument '$1' (a test name goes with -R: ./vek test -R '$1')" ;;
    esac
    shift
  done
}
