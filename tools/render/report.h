// What the renderer prints: the progress on a terminal, the summary of the
// outputs (as lines or JSON) and the catalogue of --list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/render/effect.h"
#include "tools/render/job.h"
#include "tools/render/plan.h"

namespace render {

// A name as a report line shows it: as it is when that is plain text, else
// quoted with its control characters escaped.
std::string shown(const std::string& s);
std::string number(double v, const char* fmt = "%.9g");

// The bar over every job: files done, audio seconds, the time left; `elapsed` in seconds.
void drawProgress(const std::vector<std::unique_ptr<Job>>& jobs, double elapsed);
struct Batch;
// `batch`: with -r, its skipped and failed files are listed too.
void printJson(const Options& opt, const Plan& plan, const Identity& id, const std::vector<std::unique_ptr<Job>>& jobs,
               const Batch* batch = nullptr);
// One output's line of the summary, without its newline.
std::string summaryLine(const Options& opt, const Plan& plan, const Job& job);
void printSummary(const Options& opt, const Plan& plan, const std::vector<std::unique_ptr<Job>>& jobs);
void printList(Effect& fx, const Plan& plan);
void printListJson(Effect& fx, const Plan& plan);

}  // namespace render
