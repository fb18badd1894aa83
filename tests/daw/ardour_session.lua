-- One step of the session round trip, run by Ardour's Lua session tool
-- (ardour7-lua) on the Dummy backend. session_round_trip.py runs the steps in
-- separate processes and passes everything through the environment:
--   GRAVEMAW_DAW_STEP          create | first | reopen
--   GRAVEMAW_DAW_SESSION_DIR   the session folder
--   GRAVEMAW_DAW_SESSION_NAME  the session's name
--   GRAVEMAW_DAW_RESULTS       where this step writes key=value lines
--   GRAVEMAW_DAW_EXPORT_DIR    where the export goes (first, reopen)
--   GRAVEMAW_DAW_EXPORT_PRESET the id of the export preset to use
--   GRAVEMAW_DAW_VOICE, GRAVEMAW_DAW_POSSESSION  values to set (first)
-- The results file is written before the session is closed, and ends with
-- "saved=1": closing sometimes hangs, and the driver then ends the process.

local function env(name)
  local v = os.getenv(name)
  assert(v and v ~= "", "missing " .. name)
  return v
end

local step = env("GRAVEMAW_DAW_STEP")
local session_dir = env("GRAVEMAW_DAW_SESSION_DIR")
local session_name = env("GRAVEMAW_DAW_SESSION_NAME")
local results = {}

local function put(key, value)
  results[#results + 1] = key .. "=" .. value
end

local function write_results()
  local f = assert(io.open(env("GRAVEMAW_DAW_RESULTS"), "w"))
  f:write(table.concat(results, "\n"), "\n")
  f:close()
end

local function num(x)
  return string.format("%.17g", x)
end

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no Dummy backend")
backend:set_device_name("Silence")
backend:set_sample_rate(48000)
backend:set_buffer_size(1024)

-- What Ardour shows for each parameter of the insert.
local function put_parameters(proc)
  local plugin = proc:to_insert():plugin(0)
  local count = plugin:parameter_count()
  put("parameter_count", count)
  for i = 0, count - 1 do
    put("parameter_" .. i, num(ARDOUR.LuaAPI.get_processor_param(proc, i)))
  end
end

local function export(name)
  local e = Session:simple_export()
  e:set_name(name)
  e:set_folder(env("GRAVEMAW_DAW_EXPORT_DIR"))
  assert(e:set_preset(env("GRAVEMAW_DAW_EXPORT_PRESET")), "export preset not found")
  assert(e:run_export(), "export failed")
end

local function save_and_close()
  Session:save_state("", false, false, false, false, false)
  put("saved", 1)
  write_results()
  close_session()
end

if step == "create" then
  assert(create_session(session_dir, session_name, 48000), "cannot create the session")
  put("rate", Session:nominal_sample_rate())
  put("block", Session:get_block_size())
  -- No automatic connections: the background thread that makes them can
  -- lose the race with the save. The input stays unconnected (silence), the
  -- output goes to the master bus.
  local track = Session:new_audio_track(2, 2, nil, 1, "Voice", ARDOUR.PresentationInfo.max_order,
                                        ARDOUR.TrackMode.Normal, false):front()
  track:input():disconnect_all(nil)
  track:output():disconnect_all(nil)
  local master = Session:master_out()
  for c = 0, 1 do
    assert(track:output():audio(c):connect(master:input():audio(c):name()) == 0, "cannot connect the track")
  end
  Session:cfg():set_use_region_fades(false)
  save_and_close()

elseif step == "first" then
  assert(load_session(session_dir, session_name), "cannot load the session")
  -- The plug-in as Ardour's scanner indexed it.
  local info = nil
  for p in ARDOUR.LuaAPI.list_plugins():iter() do
    if p.type == ARDOUR.PluginType.LXVST and p.name == "Gravemaw" then info = p end
  end
  assert(info, "Gravemaw is not among Ardour's plug-ins")
  put("plugin_name", info.name)
  put("plugin_id", info.unique_id)
  put("plugin_path", info.path)

  local proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, ARDOUR.PluginType.LXVST, "")
  assert(not proc:isnil(), "cannot instantiate Gravemaw")
  -- Settings go in before the insert switches the effect on, so that every
  -- block it processes runs with them.
  assert(ARDOUR.LuaAPI.set_processor_param(proc, 1, tonumber(env("GRAVEMAW_DAW_VOICE"))), "cannot set Voice")
  assert(ARDOUR.LuaAPI.set_processor_param(proc, 2, tonumber(env("GRAVEMAW_DAW_POSSESSION"))), "cannot set Possession")
  local track = Session:route_by_name("Voice")
  assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot insert Gravemaw")
  put_parameters(proc)
  export("first")
  save_and_close()

elseif step == "reopen" then
  assert(load_session(session_dir, session_name), "cannot load the session")
  local proc = Session:route_by_name("Voice"):nth_plugin(0)
  assert(not proc:isnil(), "the reopened session has no plug-in on the track")
  put("plugin_name", proc:name())
  put("plugin_id", proc:to_insert():plugin(0):unique_id())
  put_parameters(proc)
  export("reopen")
  save_and_close()

else
  error("unknown step " .. step)
end
