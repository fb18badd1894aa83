-- One step of the session round trips, run by Ardour's Lua session tool
-- (ardour7-lua) on the Dummy backend. session_round_trip.py runs the steps in
-- separate processes, one export each (Ardour 7.3 corrupts its heap now and
-- then when one process runs several exports), and passes everything through
-- the environment:
--   GRAVEMAW_DAW_STEP          create | insert | voice | reopen
--   GRAVEMAW_DAW_SESSION_DIR   the session folder
--   GRAVEMAW_DAW_SESSION_NAME  the session's name
--   GRAVEMAW_DAW_RESULTS       where this step writes key=value lines
--   GRAVEMAW_DAW_FORMAT        vst | lv2 | vst3 (insert, voice, reopen)
--   GRAVEMAW_DAW_PLUGIN        (insert) the plug-in's unique id (VST), URI (LV2) or class id (VST3)
--   GRAVEMAW_DAW_EXPORT_DIR    the folder the export goes to (voice, reopen)
--   GRAVEMAW_DAW_EXPORT_PRESET the id of the export preset to use
--   GRAVEMAW_DAW_VOICE         (voice) the voice to play, "K=NAME"
--   GRAVEMAW_DAW_POSSESSION    (voice) Possession as a fraction of its range
--   GRAVEMAW_DAW_PRESET_NAMES  (insert, VST3) the factory presets' names, ';' between them
-- The insert step puts Gravemaw on the track and records how Ardour
-- describes its controls; each voice step first records the values restored.
-- The results file is written before the session is closed,
-- and ends with "saved=1": closing sometimes hangs, and the driver then ends
-- the process.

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
  results[#results + 1] = key .. "=" .. tostring(value)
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

local VOICE, POSSESSION = 1, 2

-- What Ardour builds its generic control from: the parameter's descriptor,
-- and for an enumeration its scale points ("label=value;...", by value).
local function descriptor(plugin, i)
  local _, t = plugin:get_parameter_descriptor(i, ARDOUR.ParameterDescriptor())
  return t[2]
end

local function scale_points(d)
  local points = {}
  for label, value in pairs(ARDOUR.LuaAPI.desc_scale_points(d)) do
    points[#points + 1] = { label = label, value = value }
  end
  table.sort(points, function(a, b) return a.value < b.value end)
  return points
end

local function put_descriptors(plugin)
  for i = 0, plugin:parameter_count() - 1 do
    local ok = plugin:parameter_is_control(i) and plugin:parameter_is_input(i)
    if ok then
      local d = descriptor(plugin, i)
      local key = "control_" .. i .. "_"
      put(key .. "label", d.label)
      put(key .. "lower", num(d.lower))
      put(key .. "upper", num(d.upper))
      put(key .. "normal", num(d.normal))
      put(key .. "step", num(d.step))
      put(key .. "smallstep", num(d.smallstep))
      put(key .. "largestep", num(d.largestep))
      put(key .. "rangesteps", d.rangesteps)
      put(key .. "integer", tostring(d.integer_step))
      put(key .. "enumeration", tostring(d.enumeration))
      put(key .. "toggled", tostring(d.toggled))
      put(key .. "logarithmic", tostring(d.logarithmic))
      put(key .. "print_fmt", d.print_fmt)
      local text = {}
      for _, p in ipairs(scale_points(d)) do text[#text + 1] = p.label .. "=" .. num(p.value) end
      put(key .. "scale_points", table.concat(text, ";"))
    end
  end
end

-- The control Ardour's generic plug-in window drives for parameter i.
local function control(proc, i)
  local c = proc:to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, i), false)
  assert(c and not c:isnil(), "no control for parameter " .. i)
  return c
end

local function set(proc, i, value)
  control(proc, i):set_value(value, PBD.GroupControlDisposition.NoGroup)
end

-- What the control holds and Ardour reads back for each parameter (for a
-- VST 2.x plug-in its getParameter).
local function put_values(proc, prefix)
  local plugin = proc:to_insert():plugin(0)
  local n = 0
  for i = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_control(i) and plugin:parameter_is_input(i) then
      put(prefix .. i, num(ARDOUR.LuaAPI.get_processor_param(proc, i)))
      n = n + 1
    end
  end
  put(prefix .. "count", n)
end

-- The value for voice k as a user picks it. A VST 2.x Voice is a slider over
-- the range the descriptor reports, stepped to its k-th of eleven steps; an
-- LV2 Voice is a list of the scale points, and the user picks the name.
local function voice_value(format, plugin, k, name)
  local d = descriptor(plugin, VOICE)
  -- A VST3 list without names in Ardour (7.3 lists none for VST3) is a
  -- control of twelve steps over its plain range: step k is voice k.
  if format == "vst3" and next(scale_points(d)) == nil then
    return d.lower + k * (d.upper - d.lower) / 11
  end
  if format == "vst" then
    return d.lower + k * (d.upper - d.lower) / 11
  end
  for _, p in ipairs(scale_points(d)) do
    if p.label == name then return p.value end
  end
  error("Ardour lists no voice named " .. name)
end

local function export(name)
  local e = Session:simple_export()
  e:set_name(name)
  e:set_folder(env("GRAVEMAW_DAW_EXPORT_DIR"))
  assert(e:set_preset(env("GRAVEMAW_DAW_EXPORT_PRESET")), "export preset not found")
  local started = ARDOUR.LuaAPI.monotonic_time()
  assert(e:run_export(), "export failed")
  put("export_seconds", num((ARDOUR.LuaAPI.monotonic_time() - started) / 1e6))
end

-- The caller drops every reference it holds to the session's objects
-- (routes, processors, plug-ins) before this: a reference that outlives
-- close_session() is freed by Lua's collector after Ardour has torn the
-- session down, and Ardour's heap is then corrupted. The collection here runs
-- their finalizers while the session still stands.
local function save_and_close()
  Session:save_state("", false, false, false, false, false)
  put("saved", 1)
  write_results()
  collectgarbage()
  collectgarbage()
  close_session()
end

-- The saved session loaded: its track and the first plug-in on it (nil
-- userdata when there is none).
local function load_track()
  assert(load_session(session_dir, session_name), "cannot load the session")
  local track = Session:route_by_name("Voice")
  return track, track:nth_plugin(0)
end

local function plugin_type(format)
  if format == "vst3" then return ARDOUR.PluginType.VST3 end
  return format == "vst" and ARDOUR.PluginType.LXVST or ARDOUR.PluginType.LV2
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
  track, master = nil, nil
  save_and_close()

elseif step == "insert" then
  -- Gravemaw inserted, described and saved by a process that exports
  -- nothing: Ardour 7.3 corrupts its heap now and then in the first export
  -- after a VST 2.x plug-in was inserted into the running session (never
  -- after one loaded with the session, never without an export).
  local format = env("GRAVEMAW_DAW_FORMAT")
  local track, proc = load_track()
  local plugin
  assert(proc:isnil(), "the session has a plug-in on the track already")
  do
    -- The plug-in as Ardour found it (the VST scanner's index, LV2_PATH).
    local info = nil
    for p in ARDOUR.LuaAPI.list_plugins():iter() do
      if p.type == plugin_type(format) and p.unique_id == env("GRAVEMAW_DAW_PLUGIN") then info = p end
    end
    assert(info, "Gravemaw is not among Ardour's plug-ins")
    put("plugin_name", info.name)
    put("plugin_id", info.unique_id)
    put("plugin_path", info.path)
    proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, plugin_type(format), "")
    info = nil
    assert(not proc:isnil(), "cannot instantiate Gravemaw")
    assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot insert Gravemaw")
    plugin = proc:to_insert():plugin(0)
    put_descriptors(plugin)
    -- The factory presets as Ardour lists them, from the VST3 program list.
    if format == "vst3" then
      local i = 0
      for name in env("GRAVEMAW_DAW_PRESET_NAMES"):gmatch("[^;]+") do
        local record = plugin:preset_by_label(name)
        put("preset_" .. i, record and record.uri or "")
        record = nil
        i = i + 1
      end
    end
    -- Every position of the Voice control, and what the plug-in then holds.
    if format == "vst" then
      for k = 0, 11 do
        set(proc, VOICE, voice_value(format, plugin, k))
        put("position_" .. k, num(ARDOUR.LuaAPI.get_processor_param(proc, VOICE)))
      end
    end
    put_values(proc, "value_")
  end
  track, proc, plugin = nil, nil, nil
  save_and_close()

elseif step == "voice" then
  local format = env("GRAVEMAW_DAW_FORMAT")
  local track, proc = load_track()
  assert(not proc:isnil(), "the session has no plug-in on the track (the insert step comes first)")
  local plugin = proc:to_insert():plugin(0)
  put("plugin_name", proc:name())
  put("plugin_id", plugin:unique_id())
  put_values(proc, "restored_")

  -- The settings go in while the insert is switched off, so that every
  -- block it processes after switching on runs with them, as in the offline
  -- render. Ardour switches the insert off for its engine at the next cycle
  -- but tells the plug-in at once, and switches the plug-in on before the
  -- insert: waiting for the engine's cycles in between keeps the plug-in's
  -- switching out of a block it is processing.
  local k, name = env("GRAVEMAW_DAW_VOICE"):match("^(%d+)=(.+)$")
  local value = voice_value(format, plugin, tonumber(k), name)
  local possession = descriptor(plugin, POSSESSION)
  proc:deactivate()
  assert(ARDOUR.LuaAPI.wait_for_process_callback(2, 2000), "the engine runs no cycles")
  set(proc, VOICE, value)
  set(proc, POSSESSION, possession.lower
      + tonumber(env("GRAVEMAW_DAW_POSSESSION")) * (possession.upper - possession.lower))
  proc:activate()
  put("control", num(value))
  put_values(proc, "value_")
  export("voice-" .. k)
  track, proc, plugin, possession = nil, nil, nil, nil
  save_and_close()

elseif step == "reopen" then
  local track, proc = load_track()
  assert(not proc:isnil(), "the reopened session has no plug-in on the track")
  put("plugin_name", proc:name())
  put("plugin_id", proc:to_insert():plugin(0):unique_id())
  put_values(proc, "value_")
  export("reopen")
  track, proc = nil, nil
  save_and_close()

else
  error("unknown step " .. step)
end
