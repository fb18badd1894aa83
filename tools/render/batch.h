// Whole folders (-r): every sound file under the input folders, rendered
// into the same tree under --out-dir. Each file is its own command: its
// output appears complete or not at all, and a file that fails leaves the
// others to finish.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/render/effect.h"
#include "tools/render/job.h"
#include "tools/render/plan.h"

namespace render {

struct Batch {
    std::vector<std::unique_ptr<Job>> jobs;      // the files to render
    std::vector<std::string> skipped;            // --skip-existing: outputs newer than their input
    std::vector<std::pair<std::string, std::string>> failed;  // input, why: found unreadable while planning
    std::vector<std::string> folders;            // to make for the outputs, outermost first
};

// Walks the input folders and names every output. Throws UsageError (one
// line, nothing written) for a file given as a folder, an output folder
// inside an input folder, an output that would be an input, a symbolic link
// that loops back; a file that cannot be read goes into `failed`.
Batch planBatch(const Options& opt, const Identity& id);

// --dry-run: what the batch would write, skip and fail, one line each.
void printDryRun(const Batch& batch);

}  // namespace render
