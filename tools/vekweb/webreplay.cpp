// Explored traces as page-states.
#include "webreplay.h"

#include "explorer.h"
#include "report.h"
#include "webstate.h"

namespace vekweb {

namespace {

// One page-state: what the step did, the table after it and the messages
// of the trace up to it.
std::string step_json(const std::string &title, const std::string &after, const std::string &status,
                      const Flow &flow)
{
    // The reason is filled in only when parsing fails; status_json reads it only without a status,
    // so a bad status gives a page-state with an error and the replay goes on.
    std::string why;
    std::optional<vekstatus::Status> st = vekstatus::parse_status(status, &why);
    if (!st)
        why = "the kernel's status does not parse: " + why;
    // flow.json() is a snapshot taken now: the caller keeps adding to the same Flow, so each
    // page-state holds the messages up to its own step.
    return "{\"title\":" + json_string(title) + ",\"after\":" + json_string(after) +
           ",\"status\":" + status_json(st, why) + ",\"flow\":" + flow.json() + "}";
}

std::string finding_json(const vekexplore::Scenario &s, const vekexplore::Finding &f)
{
    // The replay's statuses are one ahead of its steps: status[0] is the start and status[k + 1]
    // follows steps[k], so two steps need three statuses.
    vekexplore::Replay r = vekexplore::replay(s, f.trace);
    std::vector<std::vector<vektrace::Event>> events = vekexplore::step_events(r);
    Flow flow;
    std::string steps = step_json("start: every process bound, nobody has made a call yet", "",
                                  r.status[0], flow);
    for (size_t k = 0; k < r.steps.size(); k++) {
        // The step's messages go in before its page-state is built, or they would show up one step
        // late. Flow keeps the last kKept, so a long trace loses its oldest ones.
        for (const vektrace::Event &e : events[k])
            flow.add(e);
        const vekexplore::StepRecord &step = r.steps[k];
        std::string after = step.after.empty() ? "" : s.procs[size_t(step.proc)].name + " " + step.after;
        steps += "," + step_json(std::to_string(k + 1) + ". " + vekexplore::step_title(s, step), after,
                                 r.status[k + 1], flow);
    }
    return "{\"kind\":" + json_string(vekexplore::kind_word(f.kind)) + ",\"text\":" + json_string(f.text) +
           ",\"steps\":[" + steps + "]}";
}

}  // namespace

ReplayPage replay_page(const std::string &file, int finding)
{
    ReplayPage page;
    vekexplore::Scenario s;
    if (!vekexplore::load_scenario(file, &s, &page.error)) {
        page.exit_code = 2;
        return page;
    }
    // Every finding is wanted, not just the first, since the page gets them all and the number
    // asked for is checked against their count.
    vekexplore::Options o;
    o.all = true;
    vekexplore::Result res = vekexplore::explore(s, o);
    if (res.findings.empty()) {
        page.error = file + ": nothing to replay: " +
                     (res.complete ? std::string("the scenario is clean")
                                   : "nothing found in the first " + std::to_string(res.states) + " states");
        page.exit_code = 1;
        return page;
    }
    // Zero needs the first test, as it would pass the second. With three findings, 0 and 4 are
    // both refused.
    if (finding < 1 || size_t(finding) > res.findings.size()) {
        page.error = file + " has " + std::to_string(res.findings.size()) + " finding" +
                     (res.findings.size() == 1 ? "" : "s") + ", not a finding " + std::to_string(finding);
        page.exit_code = 2;
        return page;
    }
    std::string list;
    for (const vekexplore::Finding &f : res.findings)
        list += (list.empty() ? "" : ",") + finding_json(s, f);
    // The page counts findings from 0, the command line from 1: finding 1 is sent as 0.
    page.json = "{\"file\":" + json_string(file) + ",\"states\":" + std::to_string(res.states) +
                ",\"finding\":" + std::to_string(finding - 1) + ",\"findings\":[" + list + "]}";
    return page;
}

}  // namespace vekweb
