// gravemaw-render end to end: the program is run as a user runs it, on short
// generated files, and its outputs are read back with libsndfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testhost/test_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kGravemawId = 0x4871476D;

struct Sound {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class RenderTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/gravemaw-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Starts the renderer; `wait` false leaves it running and returns its pid in status.
    Outcome render(const std::vector<std::string>& args, bool wait = true) {
        const std::string outPath = path(".stdout"), errPath = path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(outPath.c_str(), "w", stdout);
            std::freopen(errPath.c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(GRAVEMAW_RENDER_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome r;
        if (!wait) {
            r.status = pid;
            return r;
        }
        return finish(pid, 60.0);
    }
    // Waits for the renderer; one that is still running after `seconds` hangs, and is killed (status 137).
    Outcome finish(pid_t pid, double seconds = 120.0) {
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Outcome r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(path(".stdout"));
        r.err = slurp(path(".stderr"));
        return r;
    }

    // A voice-like test signal: a gliding tone in syllables with a little
    // noise, the right channel not a copy of the left.
    std::string writeInput(const std::string& name, int rate, int channels, int format, double seconds = 0.3,
                           bool dualMono = false) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        const std::string p = path(name);
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        const int64_t frames = static_cast<int64_t>(seconds * rate);
        std::vector<float> buf;
        uint32_t noise = 12345;
        double phase = 0.0;
        for (int64_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            phase += 2.0 * M_PI * (140.0 + 90.0 * t) / rate;
            const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
            noise = noise * 1664525u + 1013904223u;
            const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.1;
            const float l = static_cast<float>(env * (0.5 * std::sin(phase) + 0.2 * std::sin(3.0 * phase)) + n);
            buf.push_back(l);
            if (channels > 1) buf.push_back(dualMono ? l : static_cast<float>(0.7 * l + 0.2 * std::sin(2.0 * phase)));
            for (int c = 2; c < channels; ++c) buf.push_back(0.0f);
        }
        sf_writef_float(f, buf.data(), frames);
        sf_close(f);
        return p;
    }

    // A mono float file of the signal `at(t)` (t in seconds), the same
    // material at any rate.
    template <typename Signal>
    std::string writeSignal(const std::string& name, int rate, double seconds, Signal at) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        const std::string p = path(name);
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<float> buf(static_cast<size_t>(seconds * rate));
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(at(static_cast<double>(i) / rate));
        sf_writef_float(f, buf.data(), static_cast<sf_count_t>(buf.size()));
        sf_close(f);
        return p;
    }

    // The names in the test folder, but for the renderer's captured output.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string()[0] != '.' || e.path().filename().string().find(".part-") != std::string::npos)
                names.push_back(fs::relative(e.path(), dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static Sound read(const std::string& p) {
        Sound s;
        SNDFILE* f = sf_open(p.c_str(), SFM_READ, &s.info);
        EXPECT_NE(f, nullptr) << p << ": " << sf_strerror(nullptr);
        if (f == nullptr) return s;
        s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
        sf_readf_float(f, s.samples.data(), s.info.frames);
        sf_close(f);
        return s;
    }
};

// A number from the JSON summary, by key (its first occurrence).
double jsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? NAN : std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}
// A parameter's display text in the JSON summary, by identifier.
std::string jsonDisplay(const std::string& json, const std::string& id) {
    const std::string key = "\"id\": \"" + id + "\", \"display\": \"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "?";
    const size_t from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}
// Whether a line of the text reads as these words, however they are spaced.
bool hasRow(const std::string& text, const std::vector<std::string>& words) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> got{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        if (got == words) return true;
    }
    return false;
}

// Magnitude of `hz` in seconds [from, to) of channel `c`, Hann-windowed
// (Goertzel), so that files at any rate compare.
double magnitude(const Sound& s, int c, double hz, double from, double to) {
    const int rate = s.info.samplerate, ch = s.info.channels;
    const int64_t a = static_cast<int64_t>(from * rate), n = static_cast<int64_t>(to * rate) - a;
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        const double v = w * s.samples[static_cast<size_t>((a + i) * ch + c)] + k * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / static_cast<double>(n);
}

// The spectrum of both channels from 40 to 1000 Hz in 1 Hz steps: where a
// voice puts its pitch.
std::vector<double> lowSpectrum(const Sound& s, double from, double to) {
    std::vector<double> m;
    for (int hz = 40; hz <= 1000; ++hz) m.push_back(magnitude(s, 0, hz, from, to) + magnitude(s, 1, hz, from, to));
    return m;
}
double strongestHz(const std::vector<double>& spectrum) {
    return 40.0 + static_cast<double>(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
}

// RMS of channel `c` per millisecond: the timing of the echoes at any rate.
std::vector<double> envelope(const Sound& s, int c) {
    const int rate = s.info.samplerate, ch = s.info.channels;
    std::vector<double> e;
    for (int64_t ms = 0; (ms + 1) * rate / 1000 <= s.info.frames; ++ms) {
        const int64_t a = ms * rate / 1000, b = (ms + 1) * rate / 1000;
        double sum = 0.0;
        for (int64_t i = a; i < b; ++i) sum += std::pow(s.samples[static_cast<size_t>(i * ch + c)], 2.0);
        e.push_back(std::sqrt(sum / static_cast<double>(b - a)));
    }
    return e;
}

// Normalized correlation of two sequences over [from, to), `b` shifted by `lag`.
double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t from, size_t to, int lag = 0) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double x = a.at(i), y = b.at(static_cast<size_t>(static_cast<int64_t>(i) + lag));
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The shift of `b` (in steps of `a`) that lines it up best with `a`, within `range`.
int bestLag(const std::vector<double>& a, const std::vector<double>& b, size_t from, size_t to, int range) {
    int best = 0;
    for (int lag = -range; lag <= range; ++lag)
        if (correlation(a, b, from, to, lag) > correlation(a, b, from, to, best)) best = lag;
    return best;
}

// What a host does with the library directly: the same settings through the
// text entry, the same blocks, the file's samples as they are.
std::vector<float> hostRender(const Sound& in, int block, double tail, const std::vector<std::pair<int, const char*>>& texts) {
    testhost::Library lib(testhost::defaultPluginPath());
    EXPECT_TRUE(lib.ok()) << lib.error();
    testhost::HostScript script;
    testhost::Instance fx(lib, &script);
    for (const auto& [index, text] : texts) EXPECT_TRUE(fx.setText(index, text)) << index << " " << text;
    fx.setSampleRate(static_cast<float>(in.info.samplerate));
    fx.setBlockSize(block);
    fx.switchOn();
    const size_t frames = static_cast<size_t>(in.info.frames) + static_cast<size_t>(std::llround(tail * in.info.samplerate));
    const int ch = in.info.channels;
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f), ol(frames), orr(frames);
    for (size_t i = 0; i < static_cast<size_t>(in.info.frames); ++i) {
        l[i] = in.samples[i * static_cast<size_t>(ch)];
        r[i] = in.samples[i * static_cast<size_t>(ch) + static_cast<size_t>(ch - 1)];
    }
    fx.render(l.data(), r.data(), ol.data(), orr.data(), frames, block);
    std::vector<float> out;
    for (size_t i = 0; i < frames; ++i) {
        out.push_back(ol[i]);
        out.push_back(orr[i]);
    }
    return out;
}

TEST_F(RenderTest, RendersWhatAHostRendersWithTheSameSettings) {
    struct Case {
        const char* name;
        int rate, channels, block;
    };
    // The edges of the plug-in's range included: files there go in as they are.
    const Case cases[] = {{"mono 48 kHz", 48000, 1, 512},
                          {"stereo 96 kHz, odd blocks", 96000, 2, 37},
                          {"mono 22.05 kHz, the lowest rate", 22050, 1, 256},
                          {"stereo 192 kHz, the highest rate", 192000, 2, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = writeInput("in.wav", c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const Outcome r = render({in, "-o", path("out.wav"), "--plugin", testhost::defaultPluginPath(), "--block",
                              std::to_string(c.block), "--tail", "0.25", "--json", "--voice", "ferryman", "--set",
                              "POSSESSION=70", "--set", "rasp=Off", "--set", "Crypt=12.4"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal

        const Sound out = read(path("out.wav"));
        EXPECT_EQ(out.info.samplerate, c.rate);
        EXPECT_EQ(out.info.channels, 2);
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const std::vector<float> expected =
            hostRender(read(in), c.block, 0.25, {{1, "Ferryman"}, {2, "70"}, {7, "0"}, {6, "12.4"}});
        ASSERT_EQ(out.samples.size(), expected.size());
        EXPECT_EQ(0, std::memcmp(out.samples.data(), expected.data(), expected.size() * sizeof(float)));

        // The summary: the plug-in's own texts and the measures of what was written.
        EXPECT_EQ(jsonDisplay(r.out, "voice"), "Ferryman");
        EXPECT_EQ(jsonDisplay(r.out, "possession"), "70");
        EXPECT_EQ(jsonDisplay(r.out, "rasp"), "Off");
        EXPECT_EQ(jsonDisplay(r.out, "crypt"), "12");
        double peak = 0.0, squares = 0.0;
        for (float v : out.samples) {
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
            squares += static_cast<double>(v) * v;
        }
        EXPECT_NEAR(jsonNumber(r.out, "peak"), peak, 1e-6);
        EXPECT_NEAR(jsonNumber(r.out, "rms"), std::sqrt(squares / static_cast<double>(out.samples.size())), 1e-6);
        EXPECT_EQ(jsonNumber(r.out, "frames"), static_cast<double>(out.info.frames));
        EXPECT_EQ(jsonNumber(r.out, "plugin_rate"), c.rate);
        EXPECT_GT(jsonNumber(r.out, "realtime_factor"), 0.0);
    }
}

TEST_F(RenderTest, NamesIdentifiersIndexesAndCaseAllReachTheSameSetting) {
    const std::string in = writeInput("in.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<std::vector<std::string>> spellings{
        {"--voice", "Ferryman", "--set", "rasp=Off", "--set", "possession=70"},
        {"--voice", "2", "--set", "Rasp=0", "--set", "POSSESSION=70.0"},
        {"--set", "VOICE=ferryman", "--set", "7=off", "--set", "Possession= 70 "},
    };
    std::vector<float> first;
    for (size_t i = 0; i < spellings.size(); ++i) {
        std::vector<std::string> args{in, "-o", path("out.wav"), "--tail", "0.2", "-q"};
        args.insert(args.end(), spellings[i].begin(), spellings[i].end());
        const Outcome r = render(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // --quiet
        const Sound s = read(path("out.wav"));
        if (i == 0) first = s.samples;
        EXPECT_EQ(s.samples, first) << "spelling " << i;
    }
    ASSERT_EQ(render({in, "-o", path("default.wav"), "--tail", "0.2", "-q"}).status, 0);
    EXPECT_NE(read(path("default.wav")).samples, first);

    // --list shows the values after the settings, from the plug-in's display.
    const Outcome list = render({"--voice", "the void", "--set", "horde=80", "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(hasRow(list.out, {"5", "Horde", "horde", "%", "80", "0", "to", "100"})) << list.out;
    EXPECT_TRUE(hasRow(list.out, {"1", "Voice", "voice", "The", "Void", "12", "voices,", "below"})) << list.out;
    // Each voice with what it is like, from the one table of the voices.
    EXPECT_NE(list.out.find("  11  Frostmourne     deep: pitch layers -4 (scaled by Possession), -7 and -12 semitones"),
              std::string::npos) << list.out;
    EXPECT_TRUE(hasRow(list.out, {"legion-horde", "The", "Legion,", "the", "whole", "horde"})) << list.out;
}

// A chosen preset by its name in any case or its short name is the settings
// it lists; --set and --voice apply on top.
TEST_F(RenderTest, PresetsAreTheSettingsTheyList) {
    const std::string in = writeInput("in.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Case {
        std::vector<std::string> preset, spelled;
    };
    const Case cases[] = {
        {{"--preset", "legion-horde"}, {"--voice", "The Legion", "--set", "horde=100", "--set", "possession=90"}},
        {{"--preset", "THE LEGION, THE WHOLE HORDE"}, {"--voice", "3", "--set", "horde=100", "--set", "possession=90"}},
        {{"--preset", "abyss-no-rasp", "--set", "crypt=50"}, {"--voice", "The Abyss", "--set", "rasp=Off", "--set", "crypt=50"}},
        {{"--preset", "Frostmourne, a cold whisper", "--voice", "Ferryman"},
         {"--voice", "Ferryman", "--set", "mix=60", "--set", "throat=20", "--set", "crypt=10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset[1]);
        std::vector<std::string> a{in, "-o", path("preset.wav"), "--tail", "0.2", "-q"}, b{in, "-o", path("spelled.wav"), "--tail", "0.2", "-q"};
        a.insert(a.end(), c.preset.begin(), c.preset.end());
        b.insert(b.end(), c.spelled.begin(), c.spelled.end());
        const Outcome ra = render(a), rb = render(b);
        ASSERT_EQ(ra.status, 0) << ra.err;
        ASSERT_EQ(rb.status, 0) << rb.err;
        const Sound pa = read(path("preset.wav")), pb = read(path("spelled.wav"));
        EXPECT_FALSE(pa.samples.empty());
        EXPECT_EQ(pa.samples, pb.samples);
    }
}

TEST_F(RenderTest, BadRequestsFailWithOneLineAndWriteNothing) {
    const std::string in = writeInput("in.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1);
    const std::string threeChannels = writeInput("three.wav", 44100, 3, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1);
    std::ofstream(path("junk.wav")) << "not a sound file\n";
    std::ofstream(path("junk.so")) << "not a library\n";
    std::ofstream(path("junk.fxp")) << "not a preset at all, just text\n";
    // A preset in good form for another plug-in, and a bank.
    auto preset = [&](const std::string& name, const char* kind, int32_t id) {
        std::string b = "CcnK";
        auto be = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
        };
        be(52 + 4);
        b += kind;
        be(1);
        be(static_cast<uint32_t>(id));
        be(1);
        be(1);
        b += std::string(28, '\0');
        be(4);
        b += "OVRP";
        std::ofstream(path(name), std::ios::binary) << b;
        return path(name);
    };
    const std::string otherPlugin = preset("other.fxp", "FPCh", 0x58797A77);  // 'Xyzw'
    const std::string bank = preset("bank.fxb", "FBCh", kGravemawId);
    // State files that are no preset file: a FIFO nobody writes, a folder, 2 MiB.
    ASSERT_EQ(mkfifo(path("junk-fifo.fxp").c_str(), 0600), 0);
    fs::create_directory(path("junk-dir.fxp"));
    std::ofstream(path("junk-big.fxp"), std::ios::binary) << std::string(2 << 20, 'x');
    // A 128-byte WAV file whose header says 2147483647 Hz, and one just past the highest rate.
    {
        std::string w = "RIFF";
        auto le = [&](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        le(120, 4);
        w += "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(0x7FFFFFFF, 4), le(0xFFFFFFFE, 4), le(2, 2), le(16, 2);
        w += "data";
        le(84, 4);
        w += std::string(84, '\0');
        std::ofstream(path("junk-rate.wav"), std::ios::binary) << w;
    }
    writeInput("fast.wav", 768001, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.01);

    struct Case {
        const char* name;
        std::vector<std::string> args;  // after IN -o OUT
        std::string says;
        std::string input = "";
        int status = 1;
    };
    const std::vector<Case> cases{
        // Values given empty or half are mistakes, not "not given".
        {"empty voice", {"--voice", ""}, "--voice: an empty value", "", 2},
        {"blank voice", {"--voice", "  "}, "--voice: an empty value", "", 2},
        {"empty preset", {"--preset", ""}, "--preset: an empty value", "", 2},
        {"empty plug-in", {"--plugin", ""}, "--plugin: an empty value", "", 2},
        {"empty state", {"--state", ""}, "--state: an empty value", "", 2},
        {"empty format", {"--format", ""}, "--format: an empty value; give wav, flac", "", 2},
        {"format without its encoding", {"--format", "wav:"}, "'wav:' names no encoding after the colon", "", 2},
        {"format without its container", {"--format", ":16"}, "':16' names no container", "", 2},
        {"bit rate 0", {"--bitrate", "0"}, "--bitrate: Value 0 not in range", "", 2},
        {"bit rate below 0", {"--bitrate", "-5"}, "--bitrate: Value -5 not in range", "", 2},
        // What a user typed is repeated with its control characters escaped, on one line.
        {"voice with a newline", {"--voice", "a\nb"}, "Voice has no value 'a\\nb'"},
        {"parameter with an escape", {"--set", "\x1b[2Jx=1"}, "unknown parameter '\\x1b[2Jx'"},
        {"preset with a carriage return", {"--preset", "x\ry"}, "no preset 'x\\ry'"},
        {"input with a newline", {}, "no such file: '", "missing\n.wav"},
        {"format with a tab", {"--format", "w\tav"}, "unknown format 'w\\tav'", "", 2},
        {"unknown option with a newline", {"--bo\ngus"}, "--bo\\ngus", "", 2},
        // A state file is a regular file of a preset's size, read without waiting.
        {"state from a device", {"--state", "/dev/zero"}, "'/dev/zero' is not a regular file; --state takes a .fxp preset file"},
        {"state from a FIFO", {"--state", "junk-fifo.fxp"}, "junk-fifo.fxp' is not a regular file"},
        {"state from a folder", {"--state", "junk-dir.fxp"}, "junk-dir.fxp' is not a regular file"},
        {"state of 2 MiB", {"--state", "junk-big.fxp"}, "junk-big.fxp' is larger than 1 MiB, which no preset is"},
        // Sample rates no sound file has.
        {"2147483647 Hz", {}, "junk-rate.wav' says its sample rate is 2147483647 Hz; sound files run at 1 to 768000 Hz", "junk-rate.wav"},
        {"768001 Hz", {}, "fast.wav' says its sample rate is 768001 Hz", "fast.wav"},

        {"unknown parameter", {"--set", "posession=70"}, "unknown parameter 'posession'; Gravemaw has output, voice, possession"},
        {"no '='", {"--set", "possession"}, "--set needs NAME=VALUE"},
        {"unknown voice", {"--voice", "Nobody"}, "Voice has no value 'Nobody'; valid: The Abyss, Iron Tyrant"},
        {"voice index past the list", {"--voice", "12"}, "Serpent Tongue, Frostmourne (or 0-11)"},
        {"choice text for a toggle", {"--set", "rasp=maybe"}, "Rasp has no value 'maybe'; valid: Off, On (or 0-1)"},
        {"not a number", {"--set", "mix=loud"}, "Mix refuses 'loud'; give a number from 0 to 100 %"},
        {"empty value", {"--set", "mix="}, "Mix refuses ''"},
        {"missing input", {}, "no such file: ", "missing.wav"},
        {"not a sound file", {}, "cannot read ", "junk.wav"},
        {"three channels", {}, "has 3 channels; only mono and stereo", "three.wav"},
        {"not a library", {"--plugin", "junk.so"}, "cannot load "},
        {"library without an entry point", {"--plugin", FAKE_NO_ENTRY_PATH}, "is not a VST 2.x plug-in (it exports no VSTPluginMain)"},
        {"entry point that refuses", {"--plugin", FAKE_REFUSING_PATH}, "refused to start an effect"},
        {"preset for another plug-in", {"--state", otherPlugin}, "is a preset for the plug-in 'Xyzw', not for Gravemaw ('HqGm')"},
        {"not a preset", {"--state", path("junk.fxp")}, "not a VST preset file"},
        {"bank instead of a preset", {"--state", bank}, "a bank file (.fxb), not a single preset"},
        {"no block", {"--block", "0"}, "--block", "", 2},
        // NaN passes a range check, infinity a clamp: every number must be one.
        {"tail not a number", {"--tail", "nan"}, "--tail: Value nan is not a finite number", "", 2},
        {"infinite tail", {"--tail", "inf"}, "--tail: Value inf is not a finite number", "", 2},
        {"tail past a double", {"--tail", "1e999"}, "--tail: Value 1e999 is not a finite number", "", 2},
        {"block not a number", {"--block", "nan"}, "--block: Value nan is not a finite number", "", 2},
        {"jobs infinite", {"--jobs", "-inf"}, "--jobs: Value -inf is not a finite number", "", 2},
        {"bit rate not a number", {"--bitrate", "NaN"}, "--bitrate: Value NaN is not a finite number", "", 2},
        {"infinite parameter value", {"--set", "mix=inf"}, "Mix refuses 'inf'; give a number from 0 to 100 %"},
        {"parameter value not a number", {"--set", "crypt=nan"}, "Crypt refuses 'nan'"},
        {"unknown preset", {"--preset", "Nobody"}, "no preset 'Nobody'; valid: 'The Abyss, all the way down' (abyss-deep)"},
        {"preset and state", {"--preset", "abyss-deep", "--state", "junk.fxp"}, "--preset and --state exclude each other"},
        {"loudness above 0", {"--loudness", "3"}, "--loudness: Value 3 not in range", "", 2},
        {"loudness under -70", {"--loudness", "-71"}, "--loudness: Value -71 not in range", "", 2},
        {"loudness not a number", {"--loudness", "nan"}, "--loudness: Value nan is not a finite number", "", 2},
        {"true peak above 0", {"--loudness", "-16", "--true-peak", "0.5"}, "--true-peak: Value 0.5 not in range", "", 2},
        {"true peak without loudness", {"--true-peak", "-2"}, "--true-peak requires --loudness", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.input.empty() ? in : path(c.input);
        std::vector<std::string> args{input, "-o", path("out.wav")};
        for (const std::string& a : c.args) args.push_back(a.rfind("junk", 0) == 0 ? path(a) : a);
        const auto t0 = std::chrono::steady_clock::now();
        const Outcome r = render(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav")));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // nothing waited on or read without end
    }

    // The input is never written over, whatever the output is called.
    const std::string before = slurp(in);
    fs::create_symlink(in, path("alias.wav"));
    for (const std::string& out : {in, path("alias.wav"), path("./in.wav")}) {
        const Outcome r = render({in, "-o", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is an input"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(in), before);
    for (const auto& e : fs::directory_iterator(dir))  // nothing half-written left behind
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

TEST_F(RenderTest, SavedStateReproducesTheRenderAndIsAStandardPreset) {
    const std::string in = writeInput("in.flac", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    const std::string fxp = path("priest.fxp");
    Outcome r = render({in, "-o", path("a.flac"), "--tail", "0.3", "--voice", "hell priest", "--set", "crypt=80", "--set",
                    "rasp=0", "--save-state", fxp});
    ASSERT_EQ(r.status, 0) << r.err;
    r = render({in, "-o", path("b.flac"), "--tail", "0.3", "--state", fxp});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound a = read(path("a.flac"));
    EXPECT_EQ(read(path("b.flac")).samples, a.samples);
    ASSERT_EQ(render({in, "-o", path("default.flac"), "--tail", "0.3"}).status, 0);
    EXPECT_NE(read(path("default.flac")).samples, a.samples);

    // The container, field by field, around the chunk a host gets for the same settings.
    const std::string bytes = slurp(fxp);
    ASSERT_GE(bytes.size(), 60u);
    auto be = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    EXPECT_EQ(bytes.substr(0, 4), "CcnK");
    EXPECT_EQ(be(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 4), "FPCh");
    EXPECT_EQ(be(12), 1u);
    EXPECT_EQ(be(16), static_cast<uint32_t>(kGravemawId));
    EXPECT_EQ(be(20), 1000u);
    EXPECT_EQ(be(24), 1u);
    EXPECT_EQ(bytes.substr(28, 28), std::string("priest") + std::string(22, '\0'));
    EXPECT_EQ(be(56), bytes.size() - 60);
    testhost::Library lib(testhost::defaultPluginPath());
    ASSERT_TRUE(lib.ok()) << lib.error();
    testhost::HostScript script;
    testhost::Instance fx(lib, &script);
    ASSERT_TRUE(fx.setText(1, "Hell Priest") && fx.setText(6, "80") && fx.setText(7, "0"));
    const std::vector<uint8_t> chunk = fx.getChunk();
    EXPECT_EQ(bytes.substr(60), std::string(chunk.begin(), chunk.end()));

    // A preset another program wrote the same way loads too: other name, the
    // chunk of a host.
    std::string other = bytes.substr(0, 28) + std::string("From a host") + std::string(17, '\0') + bytes.substr(56);
    std::ofstream(path("host.fxp"), std::ios::binary) << other;
    r = render({in, "-o", path("c.flac"), "--tail", "0.3", "--state", path("host.fxp")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(path("c.flac")).samples, a.samples);

    // Settings go on top of the loaded state.
    r = render({"--state", fxp, "--set", "crypt=10", "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Hell Priest"), std::string::npos) << r.out;
    EXPECT_TRUE(hasRow(r.out, {"6", "Crypt", "crypt", "%", "10", "0", "to", "100"})) << r.out;

    // A preset cut short is refused, and nothing renders.
    std::ofstream(path("short.fxp"), std::ios::binary) << bytes.substr(0, bytes.size() - 5);
    r = render({in, "-o", path("d.flac"), "--state", path("short.fxp")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("preset chunk cut short"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("d.flac")));
}

TEST_F(RenderTest, AllVoicesGivesTwelveDifferentRendersOfTheSameSettings) {
    const std::string in = writeInput("take.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.25);
    const Outcome r = render({in, "--all-voices", path("voices"), "--tail", "0.2", "--jobs", "3", "--set", "horde=70", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char* slugs[] = {"the-abyss",      "iron-tyrant", "ferryman",       "the-legion",
                           "hell-priest",    "world-eater", "the-corruption", "the-void",
                           "the-white-hand", "dark-sovereign", "serpent-tongue", "frostmourne"};
    std::vector<std::vector<float>> outs;
    for (int v = 0; v < 12; ++v) {
        char name[64];
        std::snprintf(name, sizeof name, "voices/take-%02d-%s.wav", v, slugs[v]);
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(path(name)));
        outs.push_back(read(path(name)).samples);
        for (int u = 0; u < v; ++u) EXPECT_NE(outs[static_cast<size_t>(u)], outs.back()) << "same as voice " << u;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(path("voices")), fs::directory_iterator()), 12);
    EXPECT_EQ(jsonDisplay(r.out, "horde"), "70");

    // Parallel instances are independent: one voice alone renders the same.
    ASSERT_EQ(render({in, "-o", path("five.wav"), "--tail", "0.2", "--voice", "5", "--set", "horde=70"}).status, 0);
    EXPECT_EQ(read(path("five.wav")).samples, outs[5]);
}

TEST_F(RenderTest, OutputsKeepTheInputsFormatUnlessAskedOtherwise) {
    struct Case {
        const char* name;
        int rate, channels, format;
        const char* in;
        std::vector<std::string> extra;
        const char* out;
        int expected;  // 0: the input's format
    };
    const std::vector<Case> cases{
        {"mono 16-bit WAV at 48 kHz", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "a.wav", {}, "o.wav", 0},
        {"stereo float WAV at 96 kHz", 96000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "b.wav", {}, "o.wav", 0},
        {"24-bit FLAC", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "c.flac", {}, "o.flac", 0},
        {"16-bit AIFF", 22050, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "d.aiff", {}, "o.aiff", 0},
        {"Ogg Vorbis", 48000, 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "e.ogg", {}, "o.ogg", 0},
        {"Opus", 24000, 2, SF_FORMAT_OGG | SF_FORMAT_OPUS, "e.opus", {}, "o.opus", 0},
        {"MP3", 44100, 1, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "e.mp3", {}, "o.mp3", 0},
        {"MP3 into WAV: PCM, not MP3 data in a WAV file", 32000, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "e2.mp3",
         {}, "o.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"extension picks the container", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "f.wav", {}, "o.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"--format adds the encoding", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "g.wav", {"--format", "aiff:float"},
         "o.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = writeInput(c.in, c.rate, c.channels, c.format, 0.2);
        std::vector<std::string> args{in, "-o", path(c.out), "--tail", "0.5"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome r = render(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound s = read(path(c.out));
        EXPECT_EQ(s.info.format, c.expected ? c.expected : c.format);
        EXPECT_EQ(s.info.samplerate, c.rate);
        EXPECT_EQ(s.info.channels, 2);
        EXPECT_EQ(s.info.frames, static_cast<int64_t>(0.2 * c.rate) + static_cast<int64_t>(0.5 * c.rate));
        float peak = 0.0f;
        for (float v : s.samples) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.05f);
        fs::remove(path(c.out));
    }

    // Mono feeds both inputs: the same as a stereo file with two equal channels.
    const std::string mono = writeInput("mono.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::string dual = writeInput("dual.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.3, true);
    ASSERT_EQ(render({mono, "-o", path("m.wav"), "--tail", "0.2"}).status, 0);
    ASSERT_EQ(render({dual, "-o", path("d.wav"), "--tail", "0.2"}).status, 0);
    EXPECT_EQ(read(path("m.wav")).samples, read(path("d.wav")).samples);
}

TEST_F(RenderTest, SeveralInputsRenderInParallelIntoAFolder) {
    const std::string a = writeInput("one.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.2);
    fs::create_directory(path("more"));
    const std::string b = writeInput("more/two.flac", 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.2);
    Outcome r = render({a, b, "--out-dir", path("done"), "--tail", "0.1", "--voice", "The Legion"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(path("done/one.wav")).info.samplerate, 44100);
    EXPECT_EQ(read(path("done/two.flac")).info.samplerate, 48000);
    EXPECT_NE(r.out.find("done/two.flac: The Legion, 0.30 s"), std::string::npos) << r.out;

    r = render({a, b, "-o", path("x.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("several inputs need --out-dir DIR"), std::string::npos) << r.err;

    // A name says what is in the file: an input's extension is kept where it
    // names the output's container, in its own spelling, else the
    // container's own is taken.
    const std::string mp3 = writeInput("three.mp3", 48000, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.2);
    const std::string flacInside = writeInput("mislabelled.wav", 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.2);
    const std::string upper = writeInput("LOUD.WAV", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.2);
    r = render({mp3, flacInside, upper, "--out-dir", path("named"), "--tail", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(path("named/three.mp3")).info.format, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    EXPECT_EQ(read(path("named/mislabelled.flac")).info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(read(path("named/LOUD.WAV")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("named")), fs::directory_iterator()), 3);
    r = render({b, mp3, "--out-dir", path("opus"), "--format", "opus", "--tail", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(path("opus/two.opus")).info.format, SF_FORMAT_OGG | SF_FORMAT_OPUS);
    EXPECT_EQ(read(path("opus/three.opus")).info.format, SF_FORMAT_OGG | SF_FORMAT_OPUS);
    // A container the renderer does not write is named, with what it writes.
    const std::string caf = writeInput("four.caf", 44100, 1, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 0.2);
    r = render({caf, "--out-dir", path("caf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("four.caf' is CAF (Apple Core Audio File) 16-bit, which the renderer does not write; give --format wav, flac"),
              std::string::npos) << r.err;

    fs::copy_file(a, path("more/one.wav"));
    r = render({a, path("more/one.wav"), "--out-dir", path("clash")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("two renders would write"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("clash/one.wav")));
}

TEST_F(RenderTest, AnInterruptedRenderLeavesNoPartialFile) {
    const std::string in = writeInput("in.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1);
    // An hour of tail in small blocks: long enough to be stopped half-way.
    const pid_t pid = render({in, "-o", path("out.wav"), "--tail", "3600", "--block", "16"}, false).status;
    auto partials = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".part-") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 500 && partials() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(partials(), 1);
    kill(pid, SIGTERM);
    const Outcome r = finish(pid);
    EXPECT_EQ(r.status, 130);
    EXPECT_NE(r.err.find("interrupted; unfinished outputs removed"), std::string::npos) << r.err;
    EXPECT_EQ(partials(), 0);
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(RenderTest, OutputNamesAndFormatsWriteWhatTheySay) {
    const std::string in48 = writeInput("in48.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    const std::string in44 = writeInput("in44.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    const std::string in96 = writeInput("in96.wav", 96000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    const std::string in22 = writeInput("in22.wav", 22050, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    const std::string in8 = writeInput("in8.wav", 8000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    // One second in all, so that a file's size tells its bit rate.
    const std::vector<std::string> common{"--tail", "0.7", "--voice", "Hell Priest", "--json"};
    std::vector<std::string> args{in48, "-o", path("ref.wav"), "--format", "wav:float"};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_EQ(render(args).status, 0);
    const Sound ref = read(path("ref.wav"));
    ASSERT_EQ(ref.info.frames, 48000);
    const std::vector<std::string> before = files();

    struct Case {
        std::string out;
        std::vector<std::string> args;
        int format;        // what libsndfile reads back; 0: refused
        std::string says;  // the summary's format, or the refusal
        int kbps = 0;      // the bit rate the file's size shows
        std::string input = "";
        int status = 1;
    };
    const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, opus = SF_FORMAT_OGG | SF_FORMAT_OPUS;
    const std::string names = ".wav, .flac, .aiff, .aif, .ogg, .oga, .opus or .mp3";
    const std::vector<Case> cases{
        {"out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV 16-bit"},
        {"out.WAV", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV 16-bit"},
        {"out.wav", {"--format", "wav:float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "WAV float"},
        {"out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC 16-bit"},
        {"out.flac", {"--format", "flac:24"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "FLAC 24-bit"},
        {"out.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF 16-bit"},
        {"out.aif", {"--format", "aiff:24"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "AIFF 24-bit"},
        {"out.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
        {"out.oga", {"--format", "ogg"}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
        {"out.opus", {}, opus, "Opus 128 kbps", 128},
        {"out.opus", {"--format", "opus", "--bitrate", "48"}, opus, "Opus 48 kbps", 48},
        {"out.mp3", {}, mp3, "MP3 192 kbps", 192},
        {"out.mp3", {"--format", "mp3", "--bitrate", "96"}, mp3, "MP3 96 kbps", 96},
        {"out.mp3", {"--bitrate", "64"}, mp3, "MP3 64 kbps", 64, "in22.wav"},

        {"out.mp4", {}, 0, "unknown output extension '.mp4'; name the output " + names},
        {"out", {}, 0, "out' has no extension to tell the format by; name it " + names},
        {"out.out", {"--format", "aiff:float"}, 0, "unknown output extension '.out'"},
        {"out.wav", {"--format", "mp3"}, 0, "out.wav' is named as WAV but --format asks for MP3; name it .mp3 or leave out --format"},
        {"out.mp3", {"--format", "wav"}, 0, "out.mp3' is named as MP3 but --format asks for WAV; name it .wav"},
        {"out.ogg", {"--format", "opus"}, 0, "out.ogg' is named as Ogg Vorbis but --format asks for Opus; name it .opus"},
        {"out.wav", {"--format", "mp4"}, 0, "unknown format 'mp4'; give wav, flac, aiff, ogg, opus or mp3", 0, "", 2},
        {"out.flac", {"--format", "flac:float"}, 0, "FLAC cannot hold float samples; it takes :16 or :24"},
        {"out.ogg", {"--format", "ogg:24"}, 0, "Ogg Vorbis takes no sample encoding; give --format ogg"},
        {"out.mp3", {"--format", "mp3:16"}, 0, "MP3 takes no sample encoding; give --format mp3"},
        {"out.opus", {"--format", "opus:float"}, 0, "Opus takes no sample encoding; give --format opus"},
        {"out.opus", {}, 0, "Opus runs only at 48, 24, 16, 12 and 8 kHz, and '" + in44 + "' is at 44100 Hz", 0, "in44.wav"},
        {"out.mp3", {}, 0, "MP3 runs only at 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 and 48 kHz, and '" + in96 + "' is at 96000 Hz", 0, "in96.wav"},
        {"out.wav", {"--bitrate", "128"}, 0, "--bitrate is for MP3 and Opus outputs; WAV has none"},
        {"out.ogg", {"--bitrate", "128"}, 0, "--bitrate is for MP3 and Opus outputs; Ogg Vorbis takes none"},
        {"out.mp3", {"--bitrate", "100"}, 0, "MP3 at 48000 Hz takes 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kbps, not 100"},
        {"out.mp3", {"--bitrate", "192"}, 0, "MP3 at 22050 Hz takes 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144 or 160 kbps, not 192", 0, "in22.wav"},
        {"out.mp3", {"--bitrate", "96"}, 0, "MP3 at 8000 Hz takes 8, 16, 24, 32, 40, 48, 56 or 64 kbps, not 96", 0, "in8.wav"},
        {"out.opus", {"--bitrate", "600"}, 0, "Opus takes 12 to 512 kbps for 2 channels, not 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out + " " + (c.args.empty() ? "" : c.args[0] + " " + c.args[1]) + " from " +
                     (c.input.empty() ? "in48.wav" : c.input));
        const std::string input = c.input.empty() ? in48 : path(c.input);
        const std::string out = path(c.out);
        args = {input, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), common.begin(), common.end());
        const Outcome r = render(args);
        if (c.format == 0) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(files(), before);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"format\": \"" + c.says + "\""), std::string::npos) << r.out;
        const Sound s = read(out);
        EXPECT_EQ(s.info.format, c.format);
        EXPECT_EQ(s.info.channels, 2);
        if (c.input.empty()) {
            // The render itself, through the codec: lossless within the
            // encoding's step, lossy ones at least 10 dB clear of their error
            // (a file out of step by even a millisecond is not).
            EXPECT_EQ(s.info.samplerate, 48000);
            ASSERT_EQ(s.info.frames, ref.info.frames);
            double error = 0.0, signal = 0.0;
            for (size_t i = 0; i < ref.samples.size(); ++i) {
                error += std::pow(s.samples[i] - ref.samples[i], 2.0);
                signal += std::pow(ref.samples[i], 2.0);
            }
            const int major = c.format & SF_FORMAT_TYPEMASK;
            EXPECT_LT(error / signal, major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG ? 0.1 : 1e-7);
        }
        if (c.kbps) {
            const double seconds = static_cast<double>(s.info.frames) / s.info.samplerate;
            EXPECT_NEAR(static_cast<double>(fs::file_size(out)) * 8.0 / 1000.0 / seconds, c.kbps, 0.15 * c.kbps);
        }
        fs::remove(out);
    }
}

TEST_F(RenderTest, RatesThePluginDoesNotRunAtGiveTheVoiceOfThatMaterialAt44k) {
    // A steady voiced tone for the pitch, and a short burst for the echoes;
    // everything below 4 kHz, so the telephone rate holds it whole.
    auto tone = [](double t) {
        return 0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 440 * t) +
               0.1 * std::sin(2 * M_PI * 660 * t) + 0.05 * std::sin(2 * M_PI * 880 * t);
    };
    auto burst = [](double t) {
        const double u = (t - 0.05) / 0.03;
        return u >= 0.0 && u < 1.0 ? 0.8 * std::pow(std::sin(M_PI * u), 2.0) * std::sin(2 * M_PI * 440 * t) : 0.0;
    };
    struct Voice {
        std::vector<double> spectrum, left, right;
    };
    auto measure = [&](const Sound& toned, const Sound& echoed) {
        return Voice{lowSpectrum(toned, 0.3, 0.7), envelope(echoed, 0), envelope(echoed, 1)};
    };
    auto renderBoth = [&](int rate) {
        const std::string n = std::to_string(rate);
        const std::string t = writeSignal("tone" + n + ".wav", rate, 0.8, tone);
        const std::string b = writeSignal("burst" + n + ".wav", rate, 0.7, burst);
        const Outcome rt = render({t, "-o", path("t" + n + ".wav"), "--voice", "World Eater", "--set", "mix=100", "--tail", "0", "--json"});
        const Outcome rb = render({b, "-o", path("b" + n + ".wav"), "--voice", "Ferryman", "--set", "crypt=60", "--tail", "0"});
        EXPECT_EQ(rt.status, 0) << rt.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        const int pluginRate = rate == 8000 ? 48000 : rate >= 384000 ? 192000 : rate;  // 768 kHz, the highest a file may have, too
        if (pluginRate != rate) {
            EXPECT_EQ(rb.err, "gravemaw-render: '" + b + "' is at " + n + " Hz, outside the plug-in's 22050 to 192000 Hz: rendering at " +
                                  std::to_string(pluginRate) + " Hz, resampled there and back with libsoxr\n");
        } else {
            EXPECT_EQ(rb.err, "");
        }
        EXPECT_EQ(jsonNumber(rt.out, "plugin_rate"), pluginRate);
        const Sound st = read(path("t" + n + ".wav")), sb = read(path("b" + n + ".wav"));
        EXPECT_EQ(st.info.samplerate, rate);
        EXPECT_EQ(st.info.frames, static_cast<int64_t>(0.8 * rate));  // the file's rate and length
        EXPECT_EQ(sb.info.frames, static_cast<int64_t>(0.7 * rate));
        return measure(st, sb);
    };

    const Voice ref = renderBoth(44100);
    const double pitch = strongestHz(ref.spectrum);
    EXPECT_LT(pitch, 200.0);  // the voice's own pitch, well below the tone's 220 Hz
    const size_t from = 200, to = 650;  // ms: the crypt echoes, after the voice itself
    for (int rate : {8000, 384000, 768000}) {
        SCOPED_TRACE(rate);
        const Voice v = renderBoth(rate);
        EXPECT_NEAR(strongestHz(v.spectrum), pitch, 1.0);
        EXPECT_GT(correlation(ref.spectrum, v.spectrum, 0, ref.spectrum.size()), 0.99);
        for (const auto& [a, b] : {std::pair{&ref.left, &v.left}, std::pair{&ref.right, &v.right}}) {
            EXPECT_EQ(bestLag(*a, *b, from, to, 30), 0);
            EXPECT_GT(correlation(*a, *b, from, to), 0.98);
        }
    }

    // What the measures tell apart: the telephone files handed to the
    // plug-in at their own rate, which the plug-in clamps to 22050 Hz.
    auto clamped = [&](const std::string& name, const std::vector<std::pair<int, const char*>>& texts) {
        const Sound in = read(path(name));
        Sound s;
        s.info = in.info;
        s.info.channels = 2;
        s.samples = hostRender(in, 512, 0.0, texts);
        return s;
    };
    const Sound tone8k = clamped("tone8000.wav", {{1, "World Eater"}, {3, "100"}});
    const Sound burst8k = clamped("burst8000.wav", {{1, "Ferryman"}, {6, "60"}});
    EXPECT_GT(std::fabs(strongestHz(lowSpectrum(tone8k, 0.3, 0.7)) - pitch), 2.0);
    EXPECT_LT(correlation(ref.left, envelope(burst8k, 0), from, to), 0.5);
}

// Everything in the test folder, names and bytes, but for the renderer's captured output.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (name == ".stdout" || name == ".stderr") continue;
        std::error_code ec;
        s[name] = e.is_regular_file(ec) && !e.is_symlink(ec) ? slurp(e.path()) : e.is_directory(ec) ? "<folder>" : "<other>";
    }
    return s;
}

// Every path a command writes is checked against everything it reads and
// against every other path it writes, by one rule: the same path however
// spelled, through a link, or the same file under another name. A refused
// or failed command writes nothing at all, the saved state included.
TEST_F(RenderTest, WrittenPathsNeverMeetAnInputOrEachOther) {
    const std::string in = writeInput("in.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1);
    fs::create_directory(path("sub"));
    fs::create_symlink(in, path("link.wav"));
    fs::create_hard_link(in, path("hard.wav"));
    ASSERT_EQ(render({"--voice", "ferryman", "--save-state", path("keep.fxp")}).status, 0);
    fs::copy_file(testhost::defaultPluginPath(), path("plugin.so"));
    fs::copy_file(in, path("in-05-world-eater.wav"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {"state over the input", {in, "-o", path("out.wav"), "--save-state", in}, "--save-state '" + in + "' is an input"},
        {"state over the input by ..", {in, "-o", path("out.wav"), "--save-state", path("sub/../in.wav")}, "is an input"},
        {"state over the input through a link", {in, "-o", path("out.wav"), "--save-state", path("link.wav")}, "is an input"},
        {"state over the input's hard link", {in, "-o", path("out.wav"), "--save-state", path("hard.wav")}, "is an input"},
        {"state over the state it loads", {in, "-o", path("out.wav"), "--state", path("keep.fxp"), "--save-state", path("./keep.fxp")},
         "is an input (--state '"},
        {"state over the plug-in", {in, "-o", path("out.wav"), "--plugin", path("plugin.so"), "--save-state", path("plugin.so")},
         "is an input (the plug-in '"},
        {"output over the plug-in", {"--plugin", path("plugin.so"), "--save-state", path("plugin.so")}, "is an input (the plug-in"},
        {"state over the output", {in, "-o", path("out.wav"), "--save-state", path("sub/../out.wav")},
         "--save-state '" + path("sub/../out.wav") + "' is also the output '" + path("out.wav") + "'"},
        {"state over one of the voices", {in, "--all-voices", path("v"), "--save-state", path("v/in-05-world-eater.wav")},
         "is also the output"},
        {"output through a link to the input", {in, "-o", path("link.wav")}, "the output '" + path("link.wav") + "' is an input"},
        {"output over the input's hard link", {in, "-o", path("hard.wav")}, "is an input"},
        {"folder of outputs holding the input", {in, "--out-dir", dir.string()}, "the output '" + (dir / "in.wav").string() + "' is an input"},
        {"one of every voice onto another input", {in, path("in-05-world-eater.wav"), "--all-voices", dir.string()},
         "the output '" + (dir / "in-05-world-eater.wav").string() + "' is an input"},
        {"a failing command keeps the state file", {path("nope.wav"), "-o", path("out.wav"), "--save-state", path("keep.fxp")},
         "no such file: '"},
        {"state into no folder", {in, "-o", path("out.wav"), "--save-state", path("none/s.fxp")}, "no such folder: '"},
        {"state onto a folder", {in, "-o", path("out.wav"), "--save-state", path("sub")}, "--save-state '" + path("sub") + "' is a folder"},
    };
    const auto before = snapshot(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = render(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(snapshot(dir), before);
    }
    // The whole command at once: outputs and state appear together.
    const Outcome r = render({in, "-o", path("out.wav"), "--tail", "0.1", "--save-state", path("new.fxp"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(path("out.wav")) && fs::is_regular_file(path("new.fxp")));
}

// Each input is opened once, so a FIFO renders; a signal ends the program
// wherever it is, a FIFO's open or read included, with 130 and nothing left:
// no temporary, no output, no saved state, no folder made for them.
TEST_F(RenderTest, FifosRenderAndSignalsEndAnyPointLeavingNothing) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader went away gets EPIPE
    const std::string in = writeInput("in.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.3);
    const std::string bytes = slurp(in);
    ASSERT_EQ(render({in, "-o", path("file.wav"), "--tail", "0.2", "-q"}).status, 0);
    auto feed = [&](const std::string& fifo, size_t count, double pauseSeconds) {
        return std::thread([=] {
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            for (size_t at = 0; at < count;) {
                const ssize_t n = write(fd, bytes.data() + at, count - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
            close(fd);
        });
    };
    ASSERT_EQ(mkfifo(path("f.wav").c_str(), 0600), 0);
    {
        std::thread writer = feed(path("f.wav"), bytes.size(), 0.0);
        const Outcome r = render({path("f.wav"), "-o", path("fifo.wav"), "--tail", "0.2", "-q"});
        writer.join();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(path("fifo.wav")), slurp(path("file.wav")));
    }
    {
        std::thread writer = feed(path("f.wav"), bytes.size(), 0.0);
        const Outcome r = render({path("f.wav"), "--all-voices", path("v")});
        writer.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is a pipe, which reads once, and --all-voices reads it 12 times"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("v")));
    }
    fs::remove(path("fifo.wav"));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;
        size_t fed;         // bytes of the input written into the FIFO before it pauses; 0: no writer
        bool waitForTemp;   // signal once the render has made its temporaries, else after a while
    };
    const std::string fifo = path("f.wav");
    const std::vector<Case> cases{
        {"opening a FIFO nobody writes", {fifo, "-o", path("out.wav")}, SIGINT, 0, false},
        {"reading a FIFO whose writer paused", {fifo, "-o", path("out.wav"), "--save-state", path("s.fxp")}, SIGTERM, 200, false},
        {"rendering an hour of tail", {in, "-o", path("out.wav"), "--tail", "3600", "--save-state", path("s.fxp")}, SIGTERM, 0, true},
        {"rendering every voice into a new folder", {in, "--all-voices", path("new/voices"), "--tail", "3600", "-j", "3"}, SIGINT, 0, true},
        {"rendering a FIFO's tail", {fifo, "-o", path("out.wav"), "--tail", "3600"}, SIGHUP, 1 << 30, true},
    };
    const auto before = snapshot(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread writer;
        if (c.fed > 0) writer = feed(fifo, std::min(c.fed, bytes.size()), 3.0);
        const pid_t pid = render(c.args, false).status;
        auto temps = [&] {
            int n = 0;
            for (const auto& e : fs::recursive_directory_iterator(dir))
                n += e.path().filename().string().find(".part-") != std::string::npos;
            return n;
        };
        if (c.waitForTemp) {
            for (int i = 0; i < 500 && temps() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GT(temps(), 0);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        kill(pid, c.signal);
        const Outcome r = finish(pid, 10.0);
        if (c.fed == 0 && !c.waitForTemp) {  // the FIFO's open still waits for a writer: let it go
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
        if (writer.joinable()) writer.join();
        EXPECT_EQ(r.status, 130);
        EXPECT_EQ(r.err, "gravemaw-render: interrupted; unfinished outputs removed\n");
        EXPECT_EQ(snapshot(dir), before);
    }
}

// A full disk (a small tmpfs): the command fails with one line and leaves
// nothing on it, neither the output nor its temporary nor the saved state.
TEST_F(RenderTest, AFullDiskLeavesNothingBehind) {
    const std::string small = path("small");
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount(at.c_str()); }
    } unmount{small};
    const std::string in = writeInput("in.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0);
    const std::vector<std::vector<std::string>> commands{
        {in, "-o", small + "/out.wav", "--format", "wav:float", "--tail", "1", "--save-state", small + "/s.fxp"},
        {in, "--all-voices", small + "/voices", "--tail", "1", "-j", "2"},
        {in, "-o", small + "/out.flac", "--tail", "2"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[2]);
        const Outcome r = render(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(small));
    }
}

// The temporary fits wherever the final name fits: names up to the folder's
// limit render, one past it is refused before anything is written.
TEST_F(RenderTest, NamesAsLongAsTheFolderTakesRender) {
    const std::string in = writeInput("in.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.05);
    fs::create_directory(path("out"));
    for (size_t length : {245, 250, 255, 256}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'b') + ".wav";
        const Outcome r = render({in, "-o", path("out/" + name), "--tail", "0.05", "-q"});
        if (length <= 255) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::is_regular_file(path("out/" + name)));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("has a name of 256 bytes; the folder takes at most 255"), std::string::npos) << r.err;
        }
    }
    // Into a folder, from an input of a long name.
    const std::string longIn = path(std::string(251, 'c') + ".wav");
    fs::copy_file(in, longIn);
    const Outcome r = render({longIn, "--out-dir", path("dir"), "--tail", "0.05", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(path("dir/" + std::string(251, 'c') + ".wav")));
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 3);
}

// Without --tail the render goes on until the echoes have died away: the
// output ends with 100 ms below -90 dBFS, and the tail is as long as the
// settings need; --tail still gives an exact length.
TEST_F(RenderTest, TheDefaultTailRendersUntilTheEchoesHaveDied) {
    const std::string in = writeInput("in.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.3);
    struct Case {
        std::vector<std::string> settings;
        double atLeast, atMost;  // seconds of tail
    };
    const std::vector<Case> cases{
        {{}, 0.5, 10.0},
        {{"--preset", "ferryman-crypt"}, 4.0, 30.0},
        {{"--voice", "frostmourne", "--set", "crypt=100"}, 20.0, 60.0},
    };
    std::vector<double> tails;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings[1]);
        std::vector<std::string> args{in, "-o", path("out.wav"), "-q"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        ASSERT_EQ(render(args).status, 0);
        const Sound s = read(path("out.wav"));
        const double tail = static_cast<double>(s.info.frames) / 44100 - 0.3;
        EXPECT_GE(tail, c.atLeast);
        EXPECT_LE(tail, c.atMost);
        float last = 0.0f, before = 0.0f;
        const size_t quiet = static_cast<size_t>(0.1 * 44100) * 2;
        for (size_t i = 0; i < s.samples.size(); ++i)
            (i + quiet >= s.samples.size() ? last : before) = std::max(i + quiet >= s.samples.size() ? last : before, std::fabs(s.samples[i]));
        EXPECT_LT(last, 3.17e-5f);  // -90 dBFS
        EXPECT_GT(before, 0.01f);
        tails.push_back(tail);
        args.insert(args.end(), {"--tail", "2"});
        ASSERT_EQ(render(args).status, 0);
        EXPECT_EQ(read(path("out.wav")).info.frames, static_cast<int64_t>(0.3 * 44100) + 2 * 44100);
    }
    EXPECT_LT(tails[0], tails[1]);
    EXPECT_LT(tails[1], tails[2]);
}

// A voice by its short name (the gallery's file names), wherever a voice is
// taken; --voice applies after every --set, whatever their order.
TEST_F(RenderTest, VoicesByShortNameAndOneOrderOfSettings) {
    const std::string in = writeInput("in.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.2);
    const std::vector<std::vector<std::string>> same{
        {"--voice", "World Eater"},
        {"--voice", "world-eater"},
        {"--voice", "WORLD-EATER"},
        {"--set", "voice=world-eater"},
        {"--voice", "world-eater", "--set", "voice=ferryman"},
        {"--set", "voice=ferryman", "--voice", "world-eater"},
        {"--set", "voice=ferryman", "--set", "voice=5"},
    };
    std::vector<float> first;
    for (const auto& args : same) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> a{in, "-o", path("out.wav"), "--tail", "0.2", "--json"};
        a.insert(a.end(), args.begin(), args.end());
        const Outcome r = render(a);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jsonDisplay(r.out, "voice"), "World Eater");
        const Sound s = read(path("out.wav"));
        if (first.empty()) first = s.samples;
        EXPECT_EQ(s.samples, first);
    }
}

}  // namespace

// The default --jobs is the CPUs this process may use: inside an affinity of
// two CPUs (as `taskset -c 0-1` gives), twelve renders run two at a time.
TEST_F(RenderTest, DefaultJobsAreTheCpusThisProcessMayUse) {
    cpu_set_t before, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "fewer than three CPUs here";
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &before)) CPU_SET(c, &two), ++n;
    const std::string in = writeInput("take.wav", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const Outcome r = render({in, "--all-voices", path("voices"), "--tail", "0", "--json"});
    sched_setaffinity(0, sizeof before, &before);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"jobs\": 2,"), std::string::npos) << r.out;
    // Without a limit, as many as the CPUs (here more than two).
    const Outcome all = render({in, "--all-voices", path("all"), "--tail", "0", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.find("\"jobs\": 2,"), std::string::npos) << all.out;
}

// The loudness figures are libebur128's; ffmpeg's meter, another
// implementation of the same standard, must read the same file alike.
struct Ffmpeg {
    double integrated = NAN, truePeak = NAN;
};
Ffmpeg ffmpegLoudness(const std::string& file) {
    const std::string cmd = "ffmpeg -hide_banner -nostats -i '" + file + "' -af ebur128=peak=true -f null - 2>&1";
    Ffmpeg m;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return m;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    // The summary at the end: "I:  -16.0 LUFS" and, under True peak, "Peak:  -1.2 dBFS".
    const size_t summary = text.rfind("Summary:");
    if (summary == std::string::npos) return m;
    const size_t i = text.find("I:", summary), peak = text.find("Peak:", text.find("True peak:", summary));
    if (i != std::string::npos) m.integrated = std::strtod(text.c_str() + i + 2, nullptr);
    if (peak != std::string::npos) m.truePeak = std::strtod(text.c_str() + peak + 5, nullptr);
    return m;
}

TEST_F(RenderTest, LoudnessIsMeasuredAndNormalisedWithoutChangingTheSoundOtherwise) {
    const std::string in = writeInput("in.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4.0);
    // Measuring changes no sample: --json renders the bits of a plain render.
    ASSERT_EQ(render({in, "-o", path("plain.wav"), "--tail", "0.3"}).status, 0);
    const Outcome measured = render({in, "-o", path("measured.wav"), "--tail", "0.3", "--json"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    EXPECT_EQ(read(path("plain.wav")).samples, read(path("measured.wav")).samples);
    const double lufs = jsonNumber(measured.out, "integrated_lufs");
    ASSERT_TRUE(std::isfinite(lufs)) << measured.out;
    EXPECT_GT(jsonNumber(measured.out, "loudness_range_lu"), 0.0) << measured.out;
    EXPECT_GE(jsonNumber(measured.out, "true_peak_dbtp") + 0.01, jsonNumber(measured.out, "peak_dbfs")) << measured.out;
    EXPECT_NEAR(ffmpegLoudness(path("measured.wav")).integrated, lufs, 0.2);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        double target, ceiling;
    };
    const std::vector<Case> cases{
        {"quieter, 16-bit", {"--loudness", "-30", "--format", "wav:16"}, -30.0, -1.0},
        {"louder, float", {"--loudness", "-18"}, -18.0, -1.0},
        {"ceiling of -6 dBTP", {"--loudness", "-10", "--true-peak", "-6"}, -10.0, -6.0},
        {"louder than the default ceiling allows", {"--loudness", "-3", "--voice", "world-eater"}, -3.0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{in, "-o", path("n.wav"), "--tail", "0.3", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = render(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const double got = jsonNumber(r.out, "integrated_lufs"), peak = jsonNumber(r.out, "true_peak_dbtp");
        const bool capped = r.out.find("\"true_peak_capped\": true") != std::string::npos;
        EXPECT_LE(peak, c.ceiling + 0.05) << r.out;
        if (capped) {
            EXPECT_LT(got, c.target) << r.out;
            EXPECT_NEAR(peak, c.ceiling, 0.1) << r.out;  // lowered just enough
        } else {
            EXPECT_NEAR(got, c.target, 0.1) << r.out;
        }
        const Ffmpeg f = ffmpegLoudness(path("n.wav"));
        EXPECT_NEAR(f.integrated, got, 0.2);
        if (!capped) {
            EXPECT_NEAR(f.integrated, c.target, 0.1 + 0.1);  // ffmpeg rounds to 0.1
        }
        // The summary line says when the ceiling lowered the gain.
        std::vector<std::string> plain(args.begin(), args.end());
        plain.erase(std::find(plain.begin(), plain.end(), "--json"));
        const Outcome text = render(plain);
        EXPECT_EQ(text.out.find("true peak capped at") != std::string::npos, capped) << text.out;
    }
    // The gain of a normalised render scales the plain one's samples: the sound is the same.
    const Outcome n = render({in, "-o", path("n.wav"), "--tail", "0.3", "--loudness", "-30", "--json"});
    const float gain = static_cast<float>(std::pow(10.0, jsonNumber(n.out, "gain_db") / 20.0));
    const Sound a = read(path("plain.wav")), b = read(path("n.wav"));
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (size_t k = 0; k < a.samples.size(); k += 97) EXPECT_NEAR(b.samples[k], a.samples[k] * gain, 1e-3f) << k;
}

// --match-voices: after the effect, the table's gain for the voice rendered,
// and nothing else; The Abyss, the reference, stays as it is.
TEST_F(RenderTest, MatchVoicesScalesEachVoiceByItsTableGain) {
    const std::string in = writeInput("in.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.0);
    for (const char* voice : {"0", "10", "5"}) {
        SCOPED_TRACE(voice);
        ASSERT_EQ(render({in, "-o", path("plain.wav"), "--tail", "0.2", "--voice", voice}).status, 0);
        const Outcome r = render({in, "-o", path("matched.wav"), "--tail", "0.2", "--voice", voice, "--match-voices", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound a = read(path("plain.wav")), b = read(path("matched.wav"));
        ASSERT_EQ(a.samples.size(), b.samples.size());
        if (std::string(voice) == "0") {
            EXPECT_EQ(a.samples, b.samples);
            continue;
        }
        const double db = jsonNumber(r.out, "match_gain_db");
        EXPECT_GT(std::fabs(db), 0.3) << r.out;
        const float gain = static_cast<float>(std::pow(10.0, db / 20.0));
        for (size_t k = 0; k < a.samples.size(); k += 31) EXPECT_NEAR(b.samples[k], a.samples[k] * gain, 1e-4f) << k;
    }
}

// Whole folders: the tree mirrored under --out-dir, each file written or
// not on its own, a bad file listed at the end while the rest are written,
// and a second run with --skip-existing leaving what is up to date.
TEST_F(RenderTest, FoldersRenderAsMirroredTreesFileByFile) {
    fs::create_directories(dir / "in" / "a" / "b");
    fs::create_directories(dir / "in" / "c");
    writeInput("in/one.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeInput("in/a/two.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeInput("in/a/b/three.flac", 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    std::ofstream(path("in/c/bad.wav")) << "not a sound file";
    std::ofstream(path("in/notes.txt")) << "not a sound file either";
    // Inputs a minute old, so that an output is newer on a file system of coarse times too.
    for (const auto& e : fs::recursive_directory_iterator(dir / "in"))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
    const std::vector<std::string> inputs = files();

    const Outcome dry = render({"-r", path("in"), "--out-dir", path("out"), "--format", "flac", "--tail", "0.1", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("-> " + path("out/a/b/three.flac")), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("fail " + path("in/c/bad.wav")), std::string::npos) << dry.out;
    EXPECT_EQ(files(), inputs);  // nothing written

    const std::vector<std::string> batch{"-r", path("in"), "--out-dir", path("out"), "--format", "flac", "--tail", "0.1", "-j", "2"};
    Outcome r = render(batch);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("1 of 4 files failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  " + path("in/c/bad.wav") + ": "), std::string::npos) << r.err;
    std::vector<std::string> expected = inputs;
    for (const char* o : {"out", "out/a", "out/a/b", "out/a/b/three.flac", "out/a/two.flac", "out/one.flac"}) expected.push_back(o);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);  // no folder for the bad file, no temporary left
    EXPECT_EQ(read(path("out/a/two.flac")).info.samplerate, 44100);
    // A file of the batch renders as it does alone.
    ASSERT_EQ(render({path("in/one.wav"), "-o", path("alone.flac"), "--tail", "0.1"}).status, 0);
    EXPECT_EQ(read(path("out/one.flac")).samples, read(path("alone.flac")).samples);
    fs::remove(path("alone.flac"));

    // Up to date: nothing written again, until an input changes.
    const auto stamp = [&](const char* p) { return fs::last_write_time(path(p)); };
    const auto one = stamp("out/one.flac"), two = stamp("out/a/two.flac");
    std::vector<std::string> again = batch;
    again.push_back("--skip-existing");
    r = render(again);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("3 outputs newer than their input left as they are"), std::string::npos) << r.err;
    EXPECT_EQ(stamp("out/one.flac"), one);
    fs::last_write_time(path("in/one.wav"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
    again.push_back("--json");
    r = render(again);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(stamp("out/one.flac"), one);
    EXPECT_EQ(stamp("out/a/two.flac"), two);
    // Provenance: the input's size and hash, the renderer's settings, the failures.
    FILE* p = popen(("sha256sum '" + path("in/one.wav") + "'").c_str(), "r");
    char sum[65] = {};
    ASSERT_EQ(std::fread(sum, 1, 64, p), 64u);
    pclose(p);
    EXPECT_NE(r.out.find("\"input_sha256\": \"" + std::string(sum) + "\""), std::string::npos) << r.out;
    EXPECT_EQ(jsonNumber(r.out, "input_bytes"), static_cast<double>(fs::file_size(path("in/one.wav"))));
    EXPECT_NE(r.out.find("\"skipped\": [\"" + path("out/a/b/three.flac")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"failed\": [\n    {\"input\": \"" + path("in/c/bad.wav")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"renderer\": {\"version\": "), std::string::npos) << r.out;
}

TEST_F(RenderTest, FolderRequestsThatCannotBeDoneWriteNothing) {
    fs::create_directories(dir / "in" / "sub");
    writeInput("in/x.flac", 48000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::create_directories(dir / "over");
    fs::create_symlink(path("in/x.flac"), path("over/x.flac"));
    fs::create_directories(dir / "looped" / "deeper");
    writeInput("looped/deeper/y.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::create_directory_symlink("..", path("looped/deeper/back"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"-r on a file", {"-r", path("in/x.flac"), "--out-dir", path("out")}, "-r takes folders; '" },
        {"output folder inside the input", {"-r", path("in"), "--out-dir", path("in/sub/out")}, "is inside the input folder"},
        {"output folder is the input", {"-r", path("in"), "--out-dir", path("in")}, "is inside the input folder"},
        {"output over an input", {"-r", path("in"), "--out-dir", path("over")}, "would be written over the input"},
        {"a symbolic link loop", {"-r", path("looped"), "--out-dir", path("out")}, "is a symbolic link back to a folder above it"},
        {"no output folder", {"-r", path("in")}, "-r renders folders into --out-dir OUT"},
        {"no such folder", {"-r", path("none"), "--out-dir", path("out")}, "no such folder: '"},
        {"skip-existing alone", {path("in/x.flac"), "-o", path("o.wav"), "--skip-existing"}, "--skip-existing requires --recursive"},
    };
    const std::vector<std::string> before = files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = render(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}
