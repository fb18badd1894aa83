#include "tools/render/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tools/render/error.h"
#include "tools/render/report.h"
#include "tools/settings/command_line.h"

namespace fs = std::filesystem;

namespace render {
namespace {

// What an interruption removes. Filled in before the first file is made and
// left alone while the program can be interrupted, so the signal handler
// reads it as it is.
struct Cleanup {
    std::vector<std::string> temps;    // every temporary of this run
    std::vector<std::string> folders;  // folders made for the outputs, outermost first
};
std::atomic<const Cleanup*> gCleanup{nullptr};
static_assert(std::atomic<const Cleanup*>::is_always_lock_free);

// Async-signal-safe: unlink and rmdir only.
void discard(const Cleanup& c) {
    for (const std::string& t : c.temps) unlink(t.c_str());
    for (size_t i = c.folders.size(); i-- > 0;) rmdir(c.folders[i].c_str());
}

// SIGINT, SIGTERM, SIGHUP at any point, a blocking open of a FIFO included:
// the temporaries go, the program ends with 130. Final names are only ever
// written with these signals blocked, so none holds a part of this run.
extern "C" void onSignal(int) {
    if (const Cleanup* c = gCleanup.load()) discard(*c);
    static const char msg[] = "gravemaw-render: interrupted; unfinished outputs removed\n";
    const ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(130);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};


void maskSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(how, &set, nullptr);
}

std::string base36(size_t v) {
    std::string s;
    do {
        s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
    } while (v != 0);
    return s;
}

// A free name for the temporary of `final`, in its folder: a short hidden
// name that says what it is (far inside any folder's name limit, however
// long the final name), or where the final path is so long that this would
// pass the system's limit on a path, one no longer than the final name. So
// the temporary fits wherever the final name does.
std::string tempNameFor(const std::string& final, size_t& counter) {
    const fs::path f(final);
    const size_t length = f.filename().string().size();
    for (;; ++counter) {
        std::string name = ".gravemaw.part-" + std::to_string(getpid()) + "-" + std::to_string(counter);
        if (name.size() > length && final.size() - length + name.size() >= PATH_MAX) name = "." + base36(counter);
        const fs::path t = f.parent_path() / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(t, ec))) {
            ++counter;
            return t.string();
        }
    }
}

// The folders to make for `dir`, outermost first; throws Error when a part of it is a file.
std::vector<std::string> foldersToMake(const std::string& dir) {
    std::vector<std::string> made;
    std::error_code ec;
    fs::path p = fs::path(dir).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();  // "out/"
    for (; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.insert(made.begin(), p.string());
        if (p == p.parent_path()) break;
    }
    return made;
}

// Writes `bytes` into the temporary that planning made for them.
void writeTemp(const std::string& temp, const std::string& shownAs, const std::vector<uint8_t>& bytes) {
    const int fd = openTemp(temp, shownAs);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(n < 0 ? e : ENOSPC));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw Error("cannot write " + settings::quoted(shownAs) + ": " + std::strerror(errno));
}

// Runs every job on `workers` threads, drawing the progress on a terminal;
// the first failure stops the others and is thrown.
void renderAll(const host::Library& lib, const Plan& plan, const Options& opt, std::vector<std::unique_ptr<Job>>& jobs) {
    const bool bar = !opt.quiet && isatty(STDERR_FILENO);
    std::atomic<size_t> next{0};
    std::mutex failMutex;
    std::string failure;
    std::mutex printMutex;
    auto worker = [&] {
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
            Job& job = *jobs[j];
            job.stage = 1;
            try {
                if (opt.json) hashInput(job);
                renderJob(lib, plan, opt, job);
                // -r: each file is its own command, complete when renamed.
                if (opt.recursive && std::rename(job.temp.c_str(), job.output.c_str()) != 0)
                    throw Error("cannot move the finished file to " + settings::quoted(job.output) + ": " + std::strerror(errno));
            } catch (const Cancelled&) {
            } catch (const std::exception& e) {
                if (opt.recursive) {
                    job.error = e.what();
                    unlink(job.temp.c_str());
                } else {
                    std::lock_guard<std::mutex> lock(failMutex);
                    if (failure.empty()) failure = e.what();
                    gStop = true;
                }
            }
            job.reader.reset();
            job.stage = 2;
            // Off a terminal, a batch says each file as it ends.
            if (opt.recursive && !bar && !opt.quiet && !opt.json) {
                std::lock_guard<std::mutex> lock(printMutex);
                if (job.error.empty())
                    std::printf("%s\n", summaryLine(opt, plan, job).c_str());
                else
                    std::printf("failed: %s: %s\n", shown(job.input).c_str(), job.error.c_str());
                std::fflush(stdout);
            }
            if (gStop) return;
        }
    };
    const size_t workers = std::min<size_t>(static_cast<size_t>(opt.jobs), jobs.size());
    std::atomic<size_t> running{workers};
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            worker();
            --running;
        });
    const auto start = std::chrono::steady_clock::now();
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(bar ? 100 : 20));
        if (bar) drawProgress(jobs, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    for (std::thread& t : pool) t.join();
    if (bar) std::fprintf(stderr, "\r\x1b[K");
    if (!failure.empty()) throw Error(failure);
}

}  // namespace

void catchSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void writeOutputs(const host::Library& lib, const Plan& plan, const Options& opt, std::vector<std::unique_ptr<Job>>& jobs,
                  const std::vector<Written>& written, const std::vector<std::string>& folders, const std::vector<uint8_t>& state) {
    // The temporaries, each in its file's folder; an interruption from here
    // on removes them and the folders made for them.
    static Cleanup cleanup;  // lives to the end, for the signal handler
    cleanup.folders = folders;
    size_t counter = 0;
    for (const Written& w : written) cleanup.temps.push_back(tempNameFor(w.path, counter));
    for (size_t j = 0; j < jobs.size(); ++j) jobs[j]->temp = cleanup.temps[j];
    gCleanup.store(&cleanup);
    try {
        // Made with the signals held, so that an interruption finds each
        // one either not there yet or there to remove; nothing makes them
        // again afterwards (the renders open their temporaries, never create them).
        maskSignals(SIG_BLOCK);
        for (const std::string& f : cleanup.folders)
            if (mkdir(f.c_str(), 0777) != 0) throw Error("cannot make the folder " + settings::quoted(f) + ": " + std::strerror(errno));
        for (size_t k = 0; k < written.size(); ++k) {
            const int fd = ::open(cleanup.temps[k].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0) throw Error("cannot write " + settings::quoted(written[k].path) + ": " + std::strerror(errno));
            ::close(fd);
        }
        maskSignals(SIG_UNBLOCK);
        if (!state.empty()) writeTemp(cleanup.temps.back(), opt.saveState, state);
        renderAll(lib, plan, opt, jobs);

        // All complete: every file to its final name at once. No signal
        // is taken from here on, so none stops this half-way; one that
        // comes now ends the program with the command done.
        maskSignals(SIG_BLOCK);
        for (size_t k = opt.recursive ? jobs.size() : 0; k < written.size(); ++k)
            if (std::rename(cleanup.temps[k].c_str(), written[k].path.c_str()) != 0)
                throw Error("cannot move the finished file to " + settings::quoted(written[k].path) + ": " + std::strerror(errno));
    } catch (...) {
        discard(cleanup);
        throw;
    }
    // The folders of a batch's files that all failed go again.
    for (size_t i = cleanup.folders.size(); opt.recursive && i-- > 0;) rmdir(cleanup.folders[i].c_str());
}

std::vector<std::string> foldersFor(const std::string& dir) { return dir.empty() ? std::vector<std::string>{} : foldersToMake(dir); }

}  // namespace render
