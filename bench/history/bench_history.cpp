// Figures for the history commands, measured through the dispatcher as a page
// calls them (reading arguments, the command, writing the reply JSON):
//   list_documents over 10,000 rows, with and without a search, and over 100,000;
//   zip_files of 100 files of 1 MB, beside `zip -q -6` of the same files.
// Prints medians, the ratio to zip and peak memory. Not a test.
#include "history/history.hpp"
#include "lib/db.hpp"
#include "root/commands.hpp"
#include "lib/log.hpp"
#include "platform/memory.hpp"

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sealdesk::json_io::json;

namespace {

size_t reply_size = 0;

// Waits for the reply: zip_files answers from a task of its own.
void call(const std::string& name, const json& args) {
    std::promise<void> answered;
    sealdesk::dispatch({name, args, sealdesk::Reply([&answered](bool ok, std::string text) {
                            if (!ok) std::fprintf(stderr, "rejected: %s\n", text.c_str()), std::exit(1);
                            reply_size = text.size();
                            answered.set_value();
                        })});
    answered.get_future().wait();
}

double cpu_ms(int who) {
    if (who == RUSAGE_THREAD) {  // the thread's clock is exact; its rusage counts in ticks
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    rusage ru{};
    getrusage(who, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Medians of wall time and of CPU time (ours, or the children's for a tool):
// CPU time is the steadier figure on a busy machine.
struct Timing {
    double wall, cpu;
};
Timing median(int runs, int who, const std::function<void()>& fn) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_ms(who);
        const auto a = Clock::now();
        fn();
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        cpu.push_back(cpu_ms(who) - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[runs / 2], cpu[runs / 2]};
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::string sh_first_line(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        if (fgets(buf, sizeof buf, p)) out = buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// 1 MB shaped like a signed PDF: compressed streams (incompressible) between text.
std::string pdf_like(std::mt19937_64& rng) {
    static const char* words[] = {"obj", "endobj", "/Type", "/Page", "stream", "endstream", "/Font", "/Length",
                                  "Invoice", "Signed", "0 R", "<<", ">>", "/Contents", "/Resources"};
    std::string s;
    s.reserve(1 << 20);
    while (s.size() < (1u << 20)) {
        if (rng() % 2) {
            for (int i = 0; i < 2048; ++i) s += static_cast<char>(rng());
        } else {
            for (int i = 0; i < 400; ++i) (s += words[rng() % std::size(words)]) += ' ';
        }
    }
    s.resize(1 << 20);
    return s;
}

}  // namespace

int main() {
    sealdesk::platform::reuse_freed_memory();  // as the app does at start-up
    sealdesk::log::init("off", "never");
    char tmpl[] = "/tmp/sealdesk-bench-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    // Rows for one user; half of the files exist.
    const fs::path files = home / "signed";
    fs::create_directories(files);
    auto add_rows = [&](int from, int to) {
        auto db = sealdesk::open_db();
        if (!db) std::fprintf(stderr, "%s\n", db.error().c_str()), std::exit(1);
        if (from == 0)
            (void)db->exec("INSERT INTO users (full_name, email, password_hash, created_at) "
                           "VALUES ('Bench', 'b@x', 'x', '2024-01-01T00:00:00+00:00')");
        (void)db->exec("BEGIN");
        for (int i = from; i < to; ++i) {
            const std::string path = (files / ("Invoice_" + std::to_string(i) + "_signed.pdf")).string();
            if (i % 2 == 0) std::ofstream(path) << "x";
            char when[40];
            std::snprintf(when, sizeof when, "2024-%02d-%02dT%02d:%02d:%02d+00:00", 1 + i % 12, 1 + i % 28, i % 24,
                          i % 60, (i / 60) % 60);
            auto ins = db->prepare(
                "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at) "
                "VALUES (1, ?1, ?2, 'DSC Token', 3, ?3)");
            ins->bind(1, (i % 10 ? "Invoice " : "Contract ") + std::to_string(i)).bind(2, path).bind(3, when);
            (void)ins->run();
        }
        (void)db->exec("COMMIT");
    };
    // Median and slowest of many calls: the goal holds for every call, not only the typical one.
    // CPU time beside wall time: on a shared machine the wall time of one
    // call also holds the time other processes had the core.
    struct Spread {
        double wall, wall_max, cpu, cpu_max;
        long faults;
    };
    auto minor_faults = [] {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_minflt;
    };
    auto listing = [&](int runs) {
        std::vector<double> wall, cpu;
        std::vector<long> faults;
        for (int i = 0; i < runs; ++i) {
            const long f0 = minor_faults();
            const auto t = median(1, RUSAGE_THREAD, [] { call("list_documents", json{{"userId", 1}}); });
            faults.push_back(minor_faults() - f0);
            wall.push_back(t.wall), cpu.push_back(t.cpu);
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::sort(faults.begin(), faults.end());
        return Spread{wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back(), faults[faults.size() / 2]};
    };

    add_rows(0, 10000);
    call("list_documents", json{{"userId", 1}});  // warm the page cache
    const auto all = listing(41);
    const size_t all_bytes = reply_size;
    const auto body = median(21, RUSAGE_SELF, [] { (void)sealdesk::history::list_documents(1, std::nullopt); });
    const auto search = median(21, RUSAGE_SELF, [] { call("list_documents", json{{"userId", 1}, {"search", "contract"}}); });
    std::printf("list_documents, 10000 rows, no search:        median %7.2f ms  slowest %7.2f ms  (reply %zu bytes)\n",
                all.wall, all.wall_max, all_bytes);
    std::printf("  cpu time of the same calls:                 median %7.2f ms  slowest %7.2f ms  (%ld page faults)\n",
                all.cpu, all.cpu_max, all.faults);
    std::printf("  of which the command body (without JSON):   wall %7.2f ms  cpu %7.2f ms\n", body.wall, body.cpu);
    std::printf("list_documents, search matching 1000 rows:    wall %7.2f ms  cpu %7.2f ms  (reply %zu bytes)\n",
                search.wall, search.cpu, reply_size);
    add_rows(10000, 100000);
    call("list_documents", json{{"userId", 1}});
    const auto large = listing(11);
    std::printf("list_documents, 100000 rows, no search:       median %7.2f ms  slowest %7.2f ms  (reply %zu bytes)\n",
                large.wall, large.wall_max, reply_size);
    std::printf("  cpu time of the same calls:                 median %7.2f ms  slowest %7.2f ms  (%ld page faults)\n",
                large.cpu, large.cpu_max, large.faults);
    std::printf("  ten times the rows: %.1f times the time, %.1f times the cpu time (linear: 10)\n",
                large.wall / all.wall, large.cpu / all.cpu);

    // 100 files of 1 MB.
    const fs::path zdir = home / "zip";
    fs::create_directories(zdir);
    std::mt19937_64 rng(42);
    std::vector<std::string> paths;
    std::string zip_args;
    for (int i = 0; i < 100; ++i) {
        const fs::path p = zdir / ("doc_" + std::to_string(i) + ".pdf");
        std::ofstream(p, std::ios::binary) << pdf_like(rng);
        paths.push_back(p.string());
        zip_args += " '" + p.string() + "'";
    }
    const long rss_before_zip = peak_rss_kib();
    const std::string out = (home / "ref.zip").string();
    const std::string zip_cmd = "zip -q -6 '" + out + "'" + zip_args;
    // Alternate the two so that both see the same load.
    std::vector<double> ours_wall, ours_cpu, ref_wall, ref_cpu;
    for (int i = 0; i < 5; ++i) {
        auto o = median(1, RUSAGE_SELF, [&] { call("zip_files", json{{"filePaths", paths}}); });
        auto r = median(1, RUSAGE_CHILDREN, [&] {
            fs::remove(out);
            if (std::system(zip_cmd.c_str()) != 0) std::exit(1);
        });
        ours_wall.push_back(o.wall), ours_cpu.push_back(o.cpu), ref_wall.push_back(r.wall), ref_cpu.push_back(r.cpu);
    }
    const size_t ours_reply = reply_size;
    auto med = [](std::vector<double> v) { std::sort(v.begin(), v.end()); return v[v.size() / 2]; };
    const auto zbody = median(3, RUSAGE_SELF, [&] { (void)sealdesk::history::zip_files(paths); });
    std::printf("zip_files, 100 x 1 MB:                        wall %7.1f ms  cpu %7.1f ms  (reply %zu bytes)\n",
                med(ours_wall), med(ours_cpu), ours_reply);
    std::printf("  of which the command body (without JSON):   wall %7.1f ms  cpu %7.1f ms\n", zbody.wall, zbody.cpu);
    std::printf("zip -q -6, same files, to disk:               wall %7.1f ms  cpu %7.1f ms  (archive %ju bytes)\n",
                med(ref_wall), med(ref_cpu), static_cast<uintmax_t>(fs::file_size(out)));
    std::printf("ratio zip_files / zip:                        wall %.2fx  cpu %.2fx  (body only: wall %.2fx)\n",
                med(ours_wall) / med(ref_wall), med(ours_cpu) / med(ref_cpu), zbody.wall / med(ref_wall));
    // zip's own peak, measured apart: a child started from this process
    // would be charged with our pages until it execs.
    fs::remove(out);
    const auto zip_rss = sh_first_line("/usr/bin/time -f %M " + zip_cmd + " 2>&1 >/dev/null");
    std::printf("peak RSS: %ld KiB before zipping, %ld KiB after; zip: %s KiB\n", rss_before_zip, peak_rss_kib(),
                zip_rss.c_str());
    fs::remove_all(home);
    return 0;
}
