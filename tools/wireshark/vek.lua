-- Wireshark dissector for vek: the 60-byte records of the control channel
-- (UDP 8000) and the IPC channel (UDP 8001) on 127.0.0.222, and the raw data
-- blocks that follow a COPYIN_ACK or a COPYOUT_ACK on the control channel.
--
-- Load it for one run:  tshark -X lua_script:vek.lua -r capture.pcap -V
-- or install it:        tools/wireshark/install.sh

-- Loaded twice (installed as a personal plugin and also given with -X
-- lua_script), the second copy steps aside: Wireshark refuses a second
-- protocol of the same name, and the first copy already decodes the ports.
-- (Each script has its own globals, so only the refusal itself tells.)
local created, vek = pcall(Proto, "vek", "vek protocol")
if not created then
    return
end

local KERNEL_IP = "127.0.0.222"
local CTRL_PORT = 8000
local IPC_PORT = 8001
local RECORD_SIZE = 60
local BUF_SIZE = 4096
local GEN_SIZE = 35539
local NR_TASKS = 4
local NR_PROCS = 100
local NONE = 0x6ACE
local ANY = 0x7ACE
local NOTIFY_MESSAGE = 0x1000
local BLOCK_WAIT = 2 -- seconds the kernel waits for an announced block

local SEND, RECEIVE, SENDREC, NOTIFY, SENDNB = 1, 2, 3, 4, 6
local RECEIVE_ACK = 0x82
local BIND, UNBIND, HELLO, COPYIN, COPYOUT = 0xFF01, 0xFF02, 0xFF03, 0xFF04, 0xFF05
local BIND_ACK, HELLO_ACK, COPYIN_ACK, COPYOUT_ACK = 0xFF81, 0xFF83, 0xFF84, 0xFF85

local codes = {
    [1] = "SEND", [2] = "RECEIVE", [3] = "SENDREC", [4] = "NOTIFY", [6] = "SENDNB",
    [0x81] = "SEND_ACK", [0x82] = "RECEIVE_ACK",
    [0xFF01] = "BIND", [0xFF02] = "UNBIND", [0xFF03] = "HELLO", [0xFF04] = "COPYIN", [0xFF05] = "COPYOUT",
    [0xFF81] = "BIND_ACK", [0xFF82] = "UNBIND_ACK", [0xFF83] = "HELLO_ACK",
    [0xFF84] = "COPYIN_ACK", [0xFF85] = "COPYOUT_ACK",
    [-2] = "ETABLEFULL", [-34] = "EBADSEQ", [-103] = "EBADSRCDST", [-106] = "ENOTREADY", [-110] = "EBADREQUEST",
}

local error_meaning = {
    [-2] = "no free slot",
    [-34] = "wrong sequence number",
    [-103] = "requester not registered, not from its recorded address, or naming itself",
    [-106] = "requester already blocked in a send or a receive",
    [-110] = "code not accepted on this channel",
}

-- The body m_u read as seven 32-bit words, named after the variants' fields.
local word_names = {
    "m1i1, m2i1, m3i1, m4l1", "m1i2, m2i2, m3i2, m4l2", "m1i3, m2i3, m3p1, m4l3",
    "m1p1, m2l1, m4l4, m3ca1[0..3]", "m1p2, m2l2, m4l5, m3ca1[4..7]", "m1p3, m2p1, m3ca1[8..11]",
    "m3ca1[12..13] and fill",
}

local f = {}
f.code = ProtoField.int32("vek.code", "code", base.DEC, codes)
f.spid = ProtoField.int32("vek.spid", "spid (Linux pid of the sender)")
f.seq = ProtoField.uint32("vek.seq", "seq")
f.p_nr = ProtoField.int32("vek.p_nr", "p_nr")
f.p_endpoint = ProtoField.int32("vek.p_endpoint", "p_endpoint")
f.srcdst = ProtoField.int32("vek.srcdst", "srcdst")
f.slot = ProtoField.int32("vek.endpoint.slot", "slot")
f.generation = ProtoField.int32("vek.endpoint.generation", "generation")
f.message = ProtoField.bytes("vek.message", "mnxmsg")
f.m_source = ProtoField.int32("vek.m_source", "m_source")
f.m_type = ProtoField.int32("vek.m_type", "m_type")
f.words = {}
for i = 0, 6 do
    f.words[i] = ProtoField.int32("vek.m_u.w" .. i, "m_u word " .. i .. " (" .. word_names[i + 1] .. ")")
end
f.name = ProtoField.string("vek.name", "name (m3ca1)")
f.count = ProtoField.int32("vek.n", "byte count n (m1i1)")
f.status = ProtoField.int32("vek.status", "status (m_type)", base.DEC, { [0] = "accepted", [22] = "refused (EINVAL)" })
f.notify_type = ProtoField.uint32("vek.notify.type", "notification type (m_type)", base.HEX)
f.notifier = ProtoField.int32("vek.notify.from", "notifier (table index - 4)")
f.notify_time = ProtoField.int32("vek.notify.time", "time stamp (m2l2)")
f.channel = ProtoField.string("vek.channel", "channel")
f.direction = ProtoField.string("vek.direction", "direction")
f.block = ProtoField.bytes("vek.block", "data block")
f.block_len = ProtoField.uint32("vek.block.length", "block length")
f.block_n = ProtoField.int32("vek.block.announced", "announced byte count n")
f.raw = ProtoField.bytes("vek.raw", "bytes")
f.trailing = ProtoField.bytes("vek.trailing", "bytes after the record")

-- Wireshark wants the fields as a flat list.
local field_list = {}
for k, v in pairs(f) do
    if k ~= "words" then field_list[#field_list + 1] = v end
end
for i = 0, 6 do field_list[#field_list + 1] = f.words[i] end
vek.fields = field_list

local ex_length = ProtoExpert.new("vek.length.bad", "Malformed: a record is 60 bytes",
    expert.group.MALFORMED, expert.severity.ERROR)
local ex_block = ProtoExpert.new("vek.block.bad", "Not a plausible data block",
    expert.group.MALFORMED, expert.severity.WARN)
local ex_code = ProtoExpert.new("vek.code.unknown", "Unknown code",
    expert.group.MALFORMED, expert.severity.WARN)
local ex_error = ProtoExpert.new("vek.error", "The kernel refused the request",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
vek.experts = { ex_length, ex_block, ex_code, ex_error }

-- State of the first pass: blocks announced per process socket, and what
-- each frame turned out to be, so that later passes show the same.
local pending = {}
local frames = {}

function vek.init()
    pending = {}
    frames = {}
end

local function ep_slot(e) return math.fmod(e + 4, GEN_SIZE) - 4 end

local function ep_generation(e)
    local q = (e + 4) / GEN_SIZE
    if q >= 0 then return math.floor(q) end
    return math.ceil(q)
end

local function ep_text(e)
    if e == NONE then return "NONE" end
    if e == ANY then return "ANY" end
    return string.format("%d", e)
end

-- A RECEIVE_ACK carries a notification when m_type is 0x1000 plus the table
-- index (p_nr + 4) of the notifier named in m_source; other replies may have
-- any m_type of 0x1000 and above (pm answers GETPID with a pid).
local function is_notification(code, m_type, m_source)
    if code ~= RECEIVE_ACK or m_type < NOTIFY_MESSAGE then return false end
    local index = m_type - NOTIFY_MESSAGE
    return index < NR_TASKS + NR_PROCS and index == ep_slot(m_source) + NR_TASKS
end

local function code_text(c)
    return codes[c] or string.format("code 0x%X (unknown)", c % 0x100000000)
end

-- An endpoint field, named (ANY, NONE) or split into slot and generation.
local function add_endpoint(tree, field, range, label)
    local e = range:le_int()
    local item = tree:add_le(field, range)
    if e == NONE or e == ANY then
        item:set_text(string.format("%s: %s (0x%X)", label, ep_text(e), e))
        return item
    end
    local slot, gen = ep_slot(e), ep_generation(e)
    item:set_text(string.format("%s: %d (slot %d, generation %d)", label, e, slot, gen))
    item:add(f.slot, range, slot):set_generated()
    item:add(f.generation, range, gen):set_generated()
    return item
end

local function is_kernel(addr, port)
    return tostring(addr) == KERNEL_IP and (port == CTRL_PORT or port == IPC_PORT)
end

-- The printable text of a BIND's name: at most 8 bytes, up to a zero byte.
local function bind_name(tvb)
    local s = tvb(44, 8):raw()
    local z = s:find("\0", 1, true)
    if z then s = s:sub(1, z - 1) end
    return (s:gsub("[^%g ]", "?"))
end

-- What a datagram is, decided once on the first pass: "record", "block"
-- (with the announcing code and n) or "malformed".
local function classify(tvb, pinfo, to_kernel, ipc, peer)
    local len = tvb:len()
    if not ipc then
        local p = pending[peer]
        if p and pinfo.abs_ts - p.time > BLOCK_WAIT then
            pending[peer] = nil
        elseif p and p.to_kernel == to_kernel then
            pending[peer] = nil
            -- An empty block never reaches a dissector (UDP hands on no empty
            -- payload), so after n = 0 a datagram with bytes is not the block.
            if p.n ~= 0 or len == 0 then
                return { kind = "block", code = p.code, n = p.n }
            end
        end
    end
    if len == RECORD_SIZE or (ipc and len > RECORD_SIZE) then
        local code, status = tvb(0, 4):le_int(), tvb(28, 4):le_int()
        if to_kernel and not ipc and (code == COPYIN_ACK or code == COPYOUT_ACK) and status == 0 then
            pending[peer] = { to_kernel = code == COPYOUT_ACK, n = tvb(32, 4):le_int(), time = pinfo.abs_ts,
                code = code == COPYOUT_ACK and "COPYOUT" or "COPYIN" }
        end
        return { kind = "record" }
    end
    if not ipc and len > RECORD_SIZE and len <= BUF_SIZE then
        return { kind = "block" } -- a block whose announcement was not captured
    end
    return { kind = "malformed" }
end

-- The info column's one-line summary of a record.
local function summary(tvb, ipc)
    local code, seq = tvb(0, 4):le_int(), tvb(8, 4):le_uint()
    local ep, srcdst = tvb(16, 4):le_int(), tvb(20, 4):le_int()
    local m_source, m_type, n = tvb(24, 4):le_int(), tvb(28, 4):le_int(), tvb(32, 4):le_int()
    local name = code_text(code)
    if code == SEND or code == SENDREC or code == NOTIFY or code == SENDNB then
        return string.format("%s %s → %s seq %d m_type %d", name, ep_text(ep), ep_text(srcdst), seq, m_type)
    elseif code == RECEIVE then
        return string.format("RECEIVE %s ← %s seq %d", ep_text(ep), ep_text(srcdst), seq)
    elseif is_notification(code, m_type, m_source) then
        return string.format("RECEIVE_ACK notify from %s m_type 0x%X time %d seq %d",
            ep_text(m_source), m_type, tvb(48, 4):le_int(), seq)
    elseif code == RECEIVE_ACK then
        return string.format("RECEIVE_ACK from %s seq %d m_type %d", ep_text(m_source), seq, m_type)
    elseif code == BIND then
        return string.format("BIND \"%s\" %s seq %d", bind_name(tvb),
            ipc and ("endpoint " .. ep_text(ep)) or ("pid " .. tvb(4, 4):le_int()), seq)
    elseif code == BIND_ACK then
        return string.format("BIND_ACK p_nr %d endpoint %s seq %d", tvb(12, 4):le_int(), ep_text(ep), seq)
    elseif code == COPYIN or code == COPYOUT then
        return string.format("%s n %d", name, n)
    elseif code == COPYIN_ACK or code == COPYOUT_ACK then
        return string.format("%s status %d n %d", name, m_type, n)
    elseif code < 0 and codes[code] then
        return string.format("%s (%d) seq %d", name, code, seq)
    elseif code == HELLO then
        return "HELLO"
    elseif code == HELLO_ACK then
        return "HELLO_ACK from " .. ep_text(ep)
    elseif code == UNBIND then
        return string.format("UNBIND %s seq %d", ep_text(ep), seq)
    elseif not codes[code] then
        return string.format("%s from %s seq %d", name, ep_text(ep), seq)
    end
    return string.format("%s seq %d", name, seq)
end

-- The message's fields, with the ones this code gives a meaning to.
local function add_message(tree, tvb, code)
    local m = tree:add(f.message, tvb(24, 36))
    m:set_text("mnxmsg")
    add_endpoint(m, f.m_source, tvb(24, 4), "m_source")
    local m_type = tvb(28, 4):le_int()
    if code == COPYIN_ACK or code == COPYOUT_ACK then
        m:add_le(f.status, tvb(28, 4))
    else
        m:add_le(f.m_type, tvb(28, 4))
    end
    for i = 0, 6 do m:add_le(f.words[i], tvb(32 + 4 * i, 4)) end
    if code == BIND then
        m:add(f.name, tvb(44, 8), bind_name(tvb))
    elseif code == COPYIN or code == COPYOUT or code == COPYIN_ACK or code == COPYOUT_ACK then
        m:add_le(f.count, tvb(32, 4))
    elseif is_notification(code, m_type, tvb(24, 4):le_int()) then
        m:add_le(f.notify_type, tvb(28, 4))
        m:add(f.notifier, tvb(28, 4), m_type - NOTIFY_MESSAGE - NR_TASKS):set_generated()
        m:add_le(f.notify_time, tvb(48, 4))
    end
end

local function dissect_record(tvb, pinfo, tree, ipc)
    local len = tvb:len()
    local code = tvb(0, 4):le_int()
    local text = summary(tvb, ipc)
    local t = tree:add(vek, tvb(0, RECORD_SIZE), "vek, " .. text)
    local c = t:add_le(f.code, tvb(0, 4))
    if not codes[code] then
        c:add_proto_expert_info(ex_code, string.format("Unknown code 0x%X", code % 0x100000000))
    elseif code < 0 then
        c:append_text(" — " .. error_meaning[code])
        c:add_proto_expert_info(ex_error, codes[code] .. ": " .. error_meaning[code])
    end
    t:add_le(f.spid, tvb(4, 4))
    t:add_le(f.seq, tvb(8, 4))
    t:add_le(f.p_nr, tvb(12, 4))
    add_endpoint(t, f.p_endpoint, tvb(16, 4), "p_endpoint")
    add_endpoint(t, f.srcdst, tvb(20, 4), "srcdst")
    add_message(t, tvb, code)
    if len > RECORD_SIZE then
        t:add(f.trailing, tvb(RECORD_SIZE))
        t:add_proto_expert_info(ex_length, string.format(
            "Malformed: %d bytes on the IPC channel, a record is 60 (served as its first 60)", len))
        text = text .. " [" .. len .. " bytes]"
    end
    pinfo.cols.info = text
    return t
end

local function dissect_block(tvb, pinfo, tree, info)
    local len = tvb:len()
    local what = info.code and (info.code .. " data block") or "data block"
    local t = tree:add(vek, tvb(), string.format("vek, %s, %d bytes", what, len))
    t:add(f.block_len, tvb(0, 0), len):set_generated()
    if len > 0 then t:add(f.block, tvb()) end
    if not info.code then
        t:add_proto_expert_info(ex_block, "Data block that no captured COPYIN_ACK or COPYOUT_ACK announced")
    else
        t:add(f.block_n, tvb(0, 0), info.n):set_generated()
        if info.n ~= len then
            t:add_proto_expert_info(ex_block, string.format("Block of %d bytes, but n was %d", len, info.n))
        end
    end
    pinfo.cols.info = string.format("%s, %d bytes", what, len)
    return t
end

local function dissect_malformed(tvb, pinfo, tree, ipc)
    local len = tvb:len()
    local t = tree:add(vek, tvb(), string.format("vek, malformed, %d bytes", len))
    local why
    if ipc then
        why = string.format("Malformed: %d bytes on the IPC channel, a record is 60", len)
    elseif len > BUF_SIZE then
        why = string.format("Malformed: %d bytes, longer than any record or data block", len)
    else
        why = string.format("Malformed: %d bytes, not a record and no COPYIN_ACK/COPYOUT_ACK announced a block", len)
    end
    if len > 0 then t:add(f.raw, tvb()) end
    t:add_proto_expert_info(ex_length, why)
    pinfo.cols.info = why
    return t
end

function vek.dissector(tvb, pinfo, tree)
    local to_kernel = is_kernel(pinfo.dst, pinfo.dst_port)
    if to_kernel == is_kernel(pinfo.src, pinfo.src_port) then return 0 end
    local ipc = (to_kernel and pinfo.dst_port or pinfo.src_port) == IPC_PORT
    local peer = to_kernel and (tostring(pinfo.src) .. ":" .. pinfo.src_port)
        or (tostring(pinfo.dst) .. ":" .. pinfo.dst_port)
    local info = frames[pinfo.number]
    if not info then
        info = classify(tvb, pinfo, to_kernel, ipc, peer)
        frames[pinfo.number] = info
    end
    pinfo.cols.protocol = "VEK"
    local t
    if info.kind == "record" then
        t = dissect_record(tvb, pinfo, tree, ipc)
    elseif info.kind == "block" then
        t = dissect_block(tvb, pinfo, tree, info)
    else
        t = dissect_malformed(tvb, pinfo, tree, ipc)
    end
    t:add(f.channel, tvb(0, 0), ipc and "IPC (8001)" or "control (8000)"):set_generated()
    t:add(f.direction, tvb(0, 0), to_kernel and "process → kernel" or "kernel → process"):set_generated()
    return tvb:len()
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(CTRL_PORT, vek)
udp_port:add(IPC_PORT, vek)
