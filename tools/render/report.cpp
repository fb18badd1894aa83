#include "tools/render/report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "effect/factory_presets.h"
#include "tools/render/batch.h"
#include "tools/render/fxp.h"
#include "tools/settings/command_line.h"
#include "tools/settings/voice_notes.h"

namespace render {
namespace {

int terminalWidth() {
    winsize w{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 20 ? w.ws_col : 80;
}

}  // namespace

void drawProgress(const std::vector<std::unique_ptr<Job>>& jobs, double elapsed) {
    int64_t done = 0, total = 0;
    double seconds = 0.0, allSeconds = 0.0;
    size_t finished = 0;
    std::string active;
    for (const auto& j : jobs) {
        const int stage = j->stage.load();
        // A job's length is an estimate until it ends (a quiet tail, a pipe).
        const int64_t d = stage == 2 ? j->total : std::min(j->done.load(std::memory_order_relaxed), j->total);
        done += d;
        total += j->total;
        if (j->rate > 0) {
            seconds += static_cast<double>(d) / j->rate / j->passes;
            allSeconds += static_cast<double>(j->total) / j->rate / j->passes;
        }
        if (stage == 2) ++finished;
        if (stage == 1)
            active += "  " + j->label + " " + std::to_string(j->total > 0 ? d * 100 / j->total : 100) + "%";
    }
    const int width = 24;
    const int filled = total > 0 ? static_cast<int>(done * width / total) : width;
    std::string line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
                       "] " + std::to_string(total > 0 ? done * 100 / total : 100) + "%  " + std::to_string(finished) +
                       "/" + std::to_string(jobs.size()) + " files  " + number(seconds, "%.0f") + "/" + number(allSeconds, "%.0f") + " s";
    // The time left at the pace so far, once there is a pace.
    if (done > 0 && elapsed > 1.0) {
        const long left = std::lround(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
        char eta[32];
        std::snprintf(eta, sizeof eta, "  ETA %ld:%02ld", left / 60, left % 60);
        line += eta;
    }
    line += active;
    const size_t room = static_cast<size_t>(terminalWidth() - 1);
    if (line.size() > room) line.resize(room);
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

std::string shown(const std::string& s) {
    const std::string q = settings::quoted(s);
    return q.size() == s.size() + 2 ? s : q;
}

std::string number(double v, const char* fmt) {
    if (!std::isfinite(v)) return "null";
    char b[48];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

namespace {

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += ch;
        }
    }
    return o + "\"";
}

double dbfs(double v) { return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY; }
double rms(const Result& r) {
    const double n = static_cast<double>(r.frames) * r.channels;
    return n > 0 ? std::sqrt(r.sumSquares / n) : 0.0;
}
double realtime(const Result& r) {
    return r.processSeconds > 0 ? static_cast<double>(r.frames) / r.rate / r.processSeconds : INFINITY;
}


std::string loudnessJson(const Options& opt, const Result& r) {
    std::string o = "\"integrated_lufs\": " + number(r.loudness.integrated, "%.2f") + ", \"loudness_range_lu\": " +
                    number(r.loudness.range, "%.2f") + ", \"true_peak_dbtp\": " + number(r.loudness.truePeak, "%.2f");
    if (r.matchDb != 0.0) o += ", \"match_gain_db\": " + number(r.matchDb, "%.2f");
    if (opt.normalise())
        o += ", \"rendered_lufs\": " + number(r.measured.integrated, "%.2f") + ", \"rendered_true_peak_dbtp\": " +
             number(r.measured.truePeak, "%.2f") + ", \"gain_db\": " + number(r.gainDb, "%.2f") +
             ", \"true_peak_capped\": " + (r.capped ? "true" : "false");
    return o;
}

// The renderer's version and every option that shapes an output, so that a
// batch can be checked and made again later.
std::string rendererJson(const Options& opt) {
    return "{\"version\": " + jsonString(GRAVEMAW_RENDER_VERSION) + ", \"block\": " + std::to_string(opt.block) +
           ", \"tail\": " + (opt.tail < 0.0 ? std::string("\"until quiet\"") : number(opt.tail)) +
           ", \"format\": " + jsonString(opt.format) + ", \"bitrate\": " + std::to_string(opt.bitrate) +
           ", \"preset\": " + jsonString(opt.preset) + ", \"state\": " + jsonString(opt.state) +
           ", \"loudness\": " + (opt.normalise() ? number(opt.loudness) : "null") +
           ", \"true_peak\": " + (opt.normalise() ? number(opt.truePeak) : "null") +
           ", \"match_voices\": " + (opt.matchVoices ? "true" : "false") + "}";
}

// What --loudness did, for the summary line; empty without it.
std::string loudnessNote(const Options& opt, const Result& r) {
    if (!opt.normalise()) return "";
    if (!std::isfinite(r.measured.integrated)) return ", silent: left as rendered";
    std::string o = ", " + number(r.loudness.integrated, "%.1f") + " LUFS (gain " + number(r.gainDb, "%+.1f") + " dB)";
    if (r.capped)
        o += ", true peak capped at " + number(opt.truePeak, "%.1f") + " dBTP: " + number(opt.loudness - r.loudness.integrated, "%.1f") +
             " LU under the target";
    return o;
}

}  // namespace

void printJson(const Options& opt, const Plan& plan, const Identity& id, const std::vector<std::unique_ptr<Job>>& jobs,
               const Batch* batch) {
    const size_t workers = std::min<size_t>(static_cast<size_t>(opt.jobs), jobs.size());
    const ParamDesc* vp = voiceParam(plan.params);
    std::string o = "{\n  \"plugin\": {\"path\": " + jsonString(plan.pluginPath) + ", \"name\": " + jsonString(id.name) +
                    ", \"vendor\": " + jsonString(id.vendor) + ", \"unique_id\": " + jsonString(fourCC(id.uniqueId)) +
                    ", \"version\": " + std::to_string(id.version) + "},\n  \"renderer\": " + rendererJson(opt) +
                    ",\n  \"jobs\": " + std::to_string(workers) + ",\n  \"outputs\": [";
    for (size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = *jobs[j];
        const Result& r = job.result;
        o += j ? ",\n    {" : "\n    {";
        o += "\"input\": " + jsonString(job.input) + ", \"output\": " + jsonString(job.output);
        if (job.inputBytes >= 0)
            o += ", \"input_bytes\": " + std::to_string(job.inputBytes) + ", \"input_sha256\": " + jsonString(job.inputSha256);
        o += ", \"format\": " + jsonString(describeFormat(job.format));
        if (vp != nullptr) o += ", \"voice\": " + jsonString(r.display[static_cast<size_t>(vp->index)]);
        o += ",\n     \"settings\": [";
        for (size_t i = 0; i < plan.params.size(); ++i) {
            const ParamDesc& p = plan.params[i];
            o += std::string(i ? ", " : "") + "{\"name\": " + jsonString(p.name) + ", \"id\": " + jsonString(p.id) +
                 ", \"display\": " + jsonString(r.display[i]) + ", \"unit\": " + jsonString(p.unit) + "}";
        }
        o += "],\n     \"sample_rate\": " + std::to_string(r.rate) + ", \"plugin_rate\": " + std::to_string(r.pluginRate) +
             ", \"channels\": " + std::to_string(r.channels) +
             ", \"frames\": " + std::to_string(r.frames) +
             ", \"seconds\": " + number(static_cast<double>(r.frames) / r.rate) + ", \"peak\": " + number(r.peak) +
             ", \"peak_dbfs\": " + number(dbfs(r.peak), "%.2f") + ", \"rms\": " + number(rms(r)) +
             ", \"rms_dbfs\": " + number(dbfs(rms(r)), "%.2f") + ",\n     " + loudnessJson(opt, r) +
             ", \"render_seconds\": " + number(r.processSeconds, "%.6f") +
             ", \"realtime_factor\": " + number(realtime(r), "%.1f") + "}";
    }
    o += "\n  ]";
    if (batch != nullptr) {
        o += ",\n  \"skipped\": [";
        for (size_t k = 0; k < batch->skipped.size(); ++k) o += (k ? ", " : "") + jsonString(batch->skipped[k]);
        o += "],\n  \"failed\": [";
        for (size_t k = 0; k < batch->failed.size(); ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"input\": " + jsonString(batch->failed[k].first) +
                 ", \"error\": " + jsonString(batch->failed[k].second) + "}";
        o += batch->failed.empty() ? "]" : "\n  ]";
    }
    o += "\n}\n";
    std::fputs(o.c_str(), stdout);
}

std::string summaryLine(const Options& opt, const Plan& plan, const Job& j) {
    const ParamDesc* vp = voiceParam(plan.params);
    const Result& r = j.result;
    char line[256];
    std::snprintf(line, sizeof line, "%.2f s, peak %s dBFS, RMS %s dBFS%s, %sx realtime", static_cast<double>(r.frames) / r.rate,
                  number(dbfs(r.peak), "%.1f").c_str(), number(dbfs(rms(r)), "%.1f").c_str(), loudnessNote(opt, r).c_str(),
                  number(realtime(r), "%.0f").c_str());
    return shown(j.output) + ": " + (vp != nullptr ? shown(r.display[static_cast<size_t>(vp->index)]) + ", " : "") + line;
}

void printSummary(const Options& opt, const Plan& plan, const std::vector<std::unique_ptr<Job>>& jobs) {
    for (const auto& j : jobs) std::printf("%s\n", summaryLine(opt, plan, *j).c_str());
}

void printList(Effect& fx, const Plan& plan) {
    const Identity& id = fx.identity();
    std::printf("%s by %s, version %d, identifier '%s'\n  %s\n  %d input%s, %d output%s, %zu parameters, state chunk: %s\n\n",
                id.name.c_str(), id.vendor.c_str(), id.version, fourCC(id.uniqueId).c_str(), plan.pluginPath.c_str(),
                id.numInputs, id.numInputs == 1 ? "" : "s", id.numOutputs, id.numOutputs == 1 ? "" : "s",
                plan.params.size(), id.chunks ? "yes" : "no");
    const ParamDesc* vp = voiceParam(plan.params);
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows{{{"#", "Name", "Identifier", "Unit", "Value", "Range"}}};
    for (const ParamDesc& p : plan.params) {
        std::string range;
        if (&p == vp) {
            range = std::to_string(p.steps.size()) + " voices, below";
        } else if (p.stepped() && p.steps.size() <= 4) {
            for (size_t k = 0; k < p.steps.size(); ++k) range += (k ? ", " : "") + p.steps[k];
        } else if (p.stepped()) {
            range = std::to_string(p.steps.size()) + " steps, " + p.steps.front() + " to " + p.steps.back();
        } else {
            range = p.low + " to " + p.high;
        }
        rows.push_back({{std::to_string(p.index), p.name, p.id, p.unit, fx.display(p.index), range}});
    }
    size_t w[6] = {};
    for (const Row& r : rows)
        for (int c = 0; c < 6; ++c) w[c] = std::max(w[c], r.cells[c].size());
    for (const Row& r : rows) {
        std::string line = " ";
        for (int c = 0; c < 6; ++c) {
            std::string cell = r.cells[c];
            if (c < 5) cell.resize(w[c] + 2, ' ');
            line += cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    if (vp != nullptr) {
        std::printf("\nVoices (--voice NAME, SHORT NAME or INDEX; --all-voices DIR):\n");
        size_t w = 0;
        for (const std::string& s : vp->steps) w = std::max(w, s.size());
        for (size_t k = 0; k < vp->steps.size(); ++k) {
            const std::string note = isGravemaw(id) ? settings::voiceNote(vp->steps[k]) : "";
            std::printf("  %2zu  %-*s%s\n", k, static_cast<int>(note.empty() ? 0 : w + 2), vp->steps[k].c_str(),
                        note.c_str());
        }
    }
    if (isGravemaw(id)) {
        std::printf("\nPresets (--preset NAME or SHORT NAME):\n");
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            std::printf("  %-20s %s\n", gravemaw::kFactoryPresets[k].slug, gravemaw::kFactoryPresets[k].name);
    }
}

// The catalogue of --list as JSON: the parameters with their current
// displays, the voices and the presets.
void printListJson(Effect& fx, const Plan& plan) {
    const Identity& id = fx.identity();
    std::string o = "{\n  \"plugin\": {\"path\": " + jsonString(plan.pluginPath) + ", \"name\": " + jsonString(id.name) +
                    ", \"vendor\": " + jsonString(id.vendor) + ", \"unique_id\": " + jsonString(fourCC(id.uniqueId)) +
                    ", \"version\": " + std::to_string(id.version) + "},\n  \"parameters\": [";
    for (size_t i = 0; i < plan.params.size(); ++i) {
        const ParamDesc& p = plan.params[i];
        o += std::string(i ? ",\n    " : "\n    ") + "{\"index\": " + std::to_string(p.index) + ", \"name\": " +
             jsonString(p.name) + ", \"id\": " + jsonString(p.id) + ", \"unit\": " + jsonString(p.unit) +
             ", \"display\": " + jsonString(fx.display(p.index)) + ", \"steps\": [";
        for (size_t k = 0; k < p.steps.size(); ++k) o += (k ? ", " : "") + jsonString(p.steps[k]);
        o += "]}";
    }
    o += "\n  ],\n  \"voices\": [";
    if (const ParamDesc* vp = voiceParam(plan.params); vp != nullptr)
        for (size_t k = 0; k < vp->steps.size(); ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"index\": " + std::to_string(k) + ", \"name\": " +
                 jsonString(vp->steps[k]) + ", \"short_name\": " + jsonString(settings::shortName(vp->steps[k])) +
                 ", \"note\": " + jsonString(isGravemaw(fx.identity()) ? settings::voiceNote(vp->steps[k]) : "") + "}";
    o += "\n  ],\n  \"presets\": [";
    if (isGravemaw(id))
        for (size_t k = 0; k < gravemaw::kNumFactoryPresets; ++k)
            o += std::string(k ? ",\n    " : "\n    ") + "{\"name\": " + jsonString(gravemaw::kFactoryPresets[k].name) +
                 ", \"slug\": " + jsonString(gravemaw::kFactoryPresets[k].slug) + "}";
    o += "\n  ]\n}\n";
    std::fputs(o.c_str(), stdout);
}

}  // namespace render
