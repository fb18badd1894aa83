// The outputs all at once or not at all: the temporaries made with the
// signals held, the renders run on the workers, and every temporary renamed
// to its final name only when all of them are complete. A failure or a
// signal removes the temporaries and the folders made for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/render/job.h"
#include "tools/render/plan.h"

namespace render {

// SIGINT, SIGTERM and SIGHUP remove this run's temporaries and end with 130.
void catchSignals();

// Renders `jobs` into the temporaries of `written` (the jobs' outputs first,
// then --save-state's `state`) and renames them all when every one is
// complete; `folders` (outermost first) are made for them. Throws Error with
// nothing left behind. With -r each job is renamed as it completes, and one
// that fails keeps its reason in Job::error while the others go on.
void writeOutputs(const host::Library& lib, const Plan& plan, const Options& opt, std::vector<std::unique_ptr<Job>>& jobs,
                  const std::vector<Written>& written, const std::vector<std::string>& folders, const std::vector<uint8_t>& state);
// The folders to make for an output folder `dir` (none for ""), outermost first.
std::vector<std::string> foldersFor(const std::string& dir);

}  // namespace render
