// Signing through the dispatcher against the stand-in engine, beside curl
// sending the same file to the same endpoint, and a batch of one-page PDFs
// through an engine session and the batch archive. Prints figures only.
//
//   sign_bench [--sizes=20,50,100,200] [--runs=5] [--batch=100] [--cmd=PATH-OF-SEALDESK-CMD]
//              [--before=PATH-OF-ANOTHER-BUILD'S-SEALDESK-CMD]
#include "lib/base64.hpp"
#include "lib/db.hpp"
#include "root/commands.hpp"
#include "lib/log.hpp"
#include "sign/engine_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The environment passed to every posix_spawnp child, so the HOME and XDG variables that main sets
// reach the measured programs as well.
extern char** environ;

// Every sync this process asks for, SQLite's included: these definitions come
// before the C library's for the whole process.
static std::atomic<long> g_syncs{0};
// Running totals of sync calls and their nanoseconds across all threads; the batch section reads
// them before and after a stretch of calls and reports the difference.
static std::atomic<long> g_sync_ns{0};
// Calls the kernel directly through syscall() rather than the C library's wrapper, because the
// fsync and fdatasync defined below replace that wrapper and would otherwise call themselves. The
// count and the time are added whether or not the call fails.
static int counted_sync(long call, int fd) {
    const auto t = std::chrono::steady_clock::now();
    const int rc = static_cast<int>(syscall(call, fd));
    g_syncs.fetch_add(1);
    g_sync_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
    return rc;
}
// C linkage with the C library's names, so calls in this process, including those inside SQLite,
// land here and are counted.
extern "C" int fdatasync(int fd) { return counted_sync(SYS_fdatasync, fd); }
extern "C" int fsync(int fd) { return counted_sync(SYS_fsync, fd); }

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes per MiB, for turning file sizes and KiB peaks into the MiB columns.
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes its argument by value, so sorting leaves the caller's vector in order. An even count
// averages the two middle values: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 2.5. It expects at
// least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// reply_ok and the error messages rely on.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates first, so a shorter write leaves no tail from an earlier one. It is also how
// child_sign writes to /proc/self/clear_refs.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A valid one-page PDF of about `size` bytes: the page's content stream is
// filler that survives the engine's rewrite, so the signed copy is as large.
std::string make_pdf(size_t size, unsigned seed) {
    // Each object's number is its position in `offsets` (1 to 4), and its byte offset is recorded
    // before it is written, which gives the cross-reference table its entries.
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Object 1 is the catalog, 2 the page tree, 3 the content stream and 4 the page. The
    // references "4 0 R" and "3 0 R" depend on this order of calls.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
    // About 600 bytes go to the objects, the table and the trailer, so the stream takes the rest.
    // For 20 MiB the padding is 20971520 - 600 = 20970920 bytes. Sizes of 600 or less give an
    // empty stream.
    const size_t padding = size > 600 ? size - 600 : 0;
    std::string filler(padding, '\0');
    // Adding the seed makes each size, and each batch document, get different filler bytes.
    uint32_t x = 2463534242u + seed;
    for (auto& c : filler) {
        // A shift-and-xor step per byte, so the filler is pseudo-random and keeps its size after
        // compression.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    // /Length is exactly the filler's size. The filler is binary and can hold any byte, newlines
    // included.
    object("<< /Length " + std::to_string(padding) + " >>\nstream\n" + filler + "\nendstream");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>");
    // Offset of the "xref" keyword, written after "startxref" so a reader can find the table.
    const size_t xref = out.size();
    // Entry 0 is the required free entry, so the table and /Size count offsets.size() + 1, which
    // is 5 here.
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    // Each in-use entry is a ten-digit, zero-padded byte offset with generation 0.
    for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// One signature box on page 1, given as fractions of the page, with the page size in points (595
// by 842).
json box() {
    return {{"page", 1},          {"x_percent", 0.65},    {"y_percent", 0.85},   {"width_percent", 0.25},
            {"height_percent", 0.08}, {"page_width", 595.0}, {"page_height", 842.0}};
}

// What sign_pdf_with_image sends for the payload below; the baseline sends the same.
constexpr const char* kMeta =
    R"({"mode":"dsc","image_base64":"","placement_mode":"custom","positions":[{"page":1,"x_percent":0.65,)"
    R"("y_percent":0.85,"width":148.75,"height":67.36}],"document_name":"bench","show_verified_badge":true,)"
    R"("appearance_style":"corvane"})";

// What the dispatcher passes to its reply callback: success, and the reply text.
struct Reply {
    bool ok;
    std::string text;
};

// The arguments are in the dispatcher's own tree: another kind of tree would
// be copied, document and all, on the way in.
Reply call(const std::string& cmd, sealdesk::json_io::json args) {
    // The promise is held by a shared_ptr, so a copy of the callback can outlive this frame and
    // still reach it. The call blocks in get() until the callback runs, and waits with no limit if
    // it never does.
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    sealdesk::dispatch(
        {cmd, std::move(args), sealdesk::Reply([done](bool ok, std::string t) { done->set_value({ok, std::move(t)}); })});
    return answer.get();
}

// Finds the /proc/self/status line that starts with `key` and parses the number after it.
// std::stol skips the padding and stops at " kB", so "VmHWM:   123456 kB" gives 123456. A missing
// key gives 0.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}

// Runs a program; wall seconds and its peak RSS in KiB. The peak comes from
// /usr/bin/time: a child started from this process is charged with this
// process's pages until it execs, so its own figure would be ours.
std::pair<double, long> run_measured(std::vector<std::string> args, const std::string& in = "/dev/null",
                                     const std::string& out = "/dev/null") {
    // One result file per benchmark process, so two benchmarks running at once do not read each
    // other's peak.
    const std::string peak_file = fs::temp_directory_path() / fmt::format("sign-bench-peak-{}", getpid());
    // /usr/bin/time -f %M writes the child's maximum resident set in KiB to the -o file.
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file});
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is read from `in`, the request file for the command runs. Standard output is
    // written to `out`, and standard error is discarded.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t = Clock::now();
    pid_t pid;
    // A failed spawn returns -1 seconds and a peak of 0.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return {-1, 0};
    posix_spawn_file_actions_destroy(&fa);
    int status;
    // The exit status is not examined: command runs are judged by reply_ok, and curl runs by
    // nothing.
    waitpid(pid, &status, 0);
    const double secs = seconds_since(t);
    long peak = 0;
    // If time wrote no file, peak stays 0.
    std::ifstream(peak_file) >> peak;
    fs::remove(peak_file);
    return {secs, peak};
}

// Starts the signing engine as a child and learns its port from its log. A port of 0 after the
// constructor means it did not report one.
struct Engine {
    pid_t pid = -1;
    int port = 0;
    explicit Engine(const fs::path& dir, const std::string& program) {
        const fs::path log = dir / "standin.log";
        // Port 0 asks the engine to choose a free port, which it reports as the first line of its
        // log, a JSON object with "port".
        const auto r = std::vector<std::string>{program, "-Dsigner.port=0", "--log=" + log.string()};
        std::vector<char*> argv;
        for (const auto& a : r) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
            // Only standard output is silenced, so the engine's standard error still reaches the
            // terminal.
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Polls the log up to 400 times, 25 ms apart, so it waits about 10 seconds at most.
        for (int i = 0; i < 400 && port == 0; ++i) {
            std::ifstream in(log);
            std::string line;
            if (std::getline(in, line)) {
                // Parses without exceptions, so a partly written first line gives a discarded
                // value and the poll tries again.
                auto j = json::parse(line, nullptr, false);
                if (j.is_object() && j.contains("port")) port = j["port"].get<int>();
            }
            if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // Stops and reaps the child, so no zombie or listening engine is left when main returns.
    ~Engine() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The engine speaks HTTPS on the loopback address. That is why curl runs with -k and raw_post
    // turns off peer and host checks.
    std::string url() const { return fmt::format("https://127.0.0.1:{}", port); }
};

// Sets the engine address for dispatcher calls made in this process. Child processes call it for
// themselves.
void point_client_at(const std::string& url) {
    sealdesk::sign::EngineEndpoint e;
    e.base_url = url;
    sealdesk::sign::set_engine_endpoint(e);
}

// The request line of one sign_pdf_with_image call, as sealdesk-cmd reads it.
std::string request_line(const fs::path& pdf_path) {
    // The same payload child_sign builds: empty signature image, one box, title "bench" and mode
    // "dsc". The dump is a single line, and the trailing newline ends the request for the command
    // program.
    json payload = {{"image_base64", ""}, {"boxes", json::array({box()})}, {"doc_title", "bench"}, {"mode", "dsc"},
                    {"pdf_base64", sealdesk::base64_encode(read_file(pdf_path))}};
    return json{{"id", 1}, {"cmd", "sign_pdf_with_image"}, {"args", {{"payload", std::move(payload)}}}}.dump() + "\n";
}

// Reads at most 63 bytes and checks them against the exact start of a successful reply, so it
// depends on the reply's key order and compact spacing. A missing reply file reads as empty and
// fails.
bool reply_ok(const fs::path& reply) {
    std::ifstream in(reply, std::ios::binary);
    char head[64] = {};
    in.read(head, sizeof head - 1);
    return std::string_view(head).starts_with(R"({"id":1,"ok":true,"value":{"success":true)");
}

// Child mode: one sign_pdf_with_image call on the PDF in `pdf_path`; prints
// {"seconds":..,"peak_kib":..,"before_kib":..,"ok":..} on standard output.
int child_sign(const std::string& url, const fs::path& pdf_path) {
    // BENCH_LOG=info shows where the time goes (log lines carry milliseconds).
    const char* level = std::getenv("BENCH_LOG");
    // The second argument is passed as "never" in both places this file calls init.
    sealdesk::log::init(level ? level : "warn", "never");
    point_client_at(url);
    // The inner block frees the PDF bytes and the temporary strings before the RSS is sampled, so
    // "before" holds only the built arguments.
    sealdesk::json_io::json args;
    {
        std::string pdf = read_file(pdf_path);
        std::string b64 = sealdesk::base64_encode(pdf);
        // Swapping with an empty string frees the PDF buffer now rather than at the end of the
        // block.
        std::string().swap(pdf);
        sealdesk::json_io::json payload = json{
            {"image_base64", ""}, {"boxes", json::array({box()})}, {"doc_title", "bench"}, {"mode", "dsc"}};
        // Moved into the tree so the base64 text is not copied a second time.
        payload["pdf_base64"] = std::move(b64);
        args["payload"] = std::move(payload);
    }
    // Sampled after the arguments are built, so peak minus before is what the call itself adds.
    const long before = status_kib("VmRSS:");
    write_file("/proc/self/clear_refs", "5");  // restart the peak from here
    const auto t = Clock::now();
    Reply r = call("sign_pdf_with_image", std::move(args));
    const double secs = seconds_since(t);
    const long peak = status_kib("VmHWM:");
    // Success needs the dispatcher's flag and a reply that begins with a true "success".
    const bool ok = r.ok && r.text.starts_with(R"({"success":true)");
    // reply_head keeps the first 120 characters, enough to show a failure in the parent's error
    // message.
    std::printf("%s\n", json{{"seconds", secs}, {"peak_kib", peak}, {"before_kib", before}, {"ok", ok},
                             {"reply_head", r.text.substr(0, 120)}}
                            .dump()
                            .c_str());
    return ok ? 0 : 1;
}

// Milliseconds of a log line's UTC time stamp "[2026-12-13T14:31:32.158Z ...".
double stamp_ms(const std::string& line) {
    // Hours start one character after the first 'T', minutes four after it, and seconds with their
    // fraction, six characters, seven after it. 14:31:32.158 gives ((14*60 + 31)*60 + 32.158)*1000
    // = 52292158 ms. Lines shorter than 25 characters, or without a 'T', give -1.
    const auto t = line.find('T');
    if (line.size() < 25 || t == std::string::npos) return -1;
    const int h = std::stoi(line.substr(t + 1, 2)), m = std::stoi(line.substr(t + 4, 2));
    const double s = std::stod(line.substr(t + 7, 6));
    return ((h * 60 + m) * 60 + s) * 1000.0;
}

// Runs one call in a fresh process; adds "exchange_s", the time from sending
// the request to the engine's status, read from the command's own log lines.
json run_child(const std::string& self, const std::string& url, const fs::path& pdf, const fs::path& log) {
    // The paths are quoted in single quotes for the shell. The child's log lines go to `log`
    // through standard error, and its JSON result comes back on standard output.
    std::string cmd = fmt::format("BENCH_LOG=info '{}' --child-sign '{}' '{}' 2>'{}'", self, url, pdf.string(),
                                  log.string());
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Parses without exceptions, so unreadable output gives a value that is not an object, and the
    // caller reports it.
    json r = json::parse(out, nullptr, false);
    std::ifstream in(log);
    double sent = -1, answered = -1;
    // The last line that matches each phrase wins.
    for (std::string line; std::getline(in, line);) {
        if (line.find("Sending sign request") != std::string::npos) sent = stamp_ms(line);
        if (line.find("Received signed PDF") != std::string::npos) answered = stamp_ms(line);
    }
    // -1 unless both lines were found and the answer does not come before the request.
    if (r.is_object()) r["exchange_s"] = sent >= 0 && answered >= sent ? (answered - sent) / 1000.0 : -1.0;
    return r;
}

// One raw libcurl POST of the form to the engine: the engine's own time plus transport.
double raw_post(const std::string& url, const std::string& pdf) {
    // The timer starts before handle setup, so setup and teardown are counted along with the
    // exchange.
    const auto t = Clock::now();
    CURL* h = curl_easy_init();
    curl_mime* mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "pdf");
    // The two parts match the curl -F form: the PDF as "pdf" with a filename and type, and kMeta
    // as "meta".
    curl_mime_data(part, pdf.data(), pdf.size());
    curl_mime_filename(part, "document.pdf");
    curl_mime_type(part, "application/pdf");
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "meta");
    curl_mime_data(part, kMeta, CURL_ZERO_TERMINATED);
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // "*" bypasses any proxy set in the environment, as --noproxy does for the curl runs.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // The unary + turns the capture-free lambda into a plain function pointer, which
    // curl_easy_setopt's variadic argument needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // The result code is not checked. Only the elapsed time is returned.
    curl_easy_perform(h);
    curl_mime_free(mime);
    curl_easy_cleanup(h);
    return seconds_since(t);
}

// Median milliseconds of one 4 KiB append and fdatasync in `dir`: what one
// sync of a history row costs on this disk at this moment.
double sync_ms(const fs::path& dir) {
    const fs::path p = dir / "sync-probe";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<double> v;
    const std::string block(4096, 'x');
    for (int i = 0; i < 30; ++i) {
        const auto t = Clock::now();
        if (::write(fd, block.data(), block.size()) < 0) break;
        ::fdatasync(fd);
        v.push_back(seconds_since(t) * 1e3);
    }
    ::close(fd);
    fs::remove(p);
    // -1 when not even the first write succeeded.
    return v.empty() ? -1 : median(v);
}

}  // namespace

// Runs in two modes. With "--child-sign URL PDF" it makes one call and prints one JSON line.
// Otherwise it prints the two size tables, then the batch figures.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child-sign") return child_sign(argv[2], argv[3]);

    std::vector<int> sizes{20, 50, 100, 200};
    int runs = 5, batch = 100;
    // SEALDESK_CMD is supplied at build time. --cmd replaces it.
    std::string cmd_path = SEALDESK_CMD;
    std::string before_path;  // another build, measured in turn with this one
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::stringstream ss(a.substr(8));
            // Comma-separated sizes in MB, each turned into a PDF of that many MiB.
            for (std::string s; std::getline(ss, s, ',');) sizes.push_back(std::stoi(s));
        } else if (a.rfind("--runs=", 0) == 0) {
            runs = std::stoi(a.substr(7));
        } else if (a.rfind("--batch=", 0) == 0) {
            batch = std::stoi(a.substr(8));
        } else if (a.rfind("--cmd=", 0) == 0) {
            cmd_path = a.substr(6);  // another build of sealdesk-cmd, to compare
        } else if (a.rfind("--before=", 0) == 0) {
            before_path = a.substr(9);
        }
    }
    // The benchmark's own path, so run_child can start it again in child mode.
    const std::string self = fs::canonical("/proc/self/exe").string();

    char tmpl[] = "/tmp/sealdesk-signbench-XXXXXX";
    // A fresh temporary home for this run. All PDFs, replies, signed output and the database go
    // under it.
    const fs::path home = mkdtemp(tmpl);
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Documents");
    // Makes the documents folder resolve inside the temporary home. Signed files end up in its
    // Signed subfolder, which the tables empty after each size.
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    // Set before any dispatcher call and before any child starts, so the children and this process
    // use the same temporary home and database.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    sealdesk::log::init("warn", "never");
    // Needed before raw_post creates its first handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // STANDIN_ENGINE is the engine program's path, supplied at build time.
    Engine engine(home, STANDIN_ENGINE);
    if (!engine.port) {
        std::fprintf(stderr, "stand-in engine did not start\n");
        return 1;
    }
    point_client_at(engine.url());
    // curl reads this file with "meta=<", so it sends the same meta text as raw_post.
    write_file(home / "meta.json", kMeta);

    std::printf("sealdesk-cmd as a whole process (request line from a file, reply line to a file, the signed\n"
                "file written) vs curl -F sending the same file to the same /sign (median of %d runs, in turn);\n"
                "MiB: peak RSS (VmHWM) of the process, cmd/PDF: that peak over the PDF's size\n",
                runs);
    if (!before_path.empty()) std::printf("before: %s, in turn with the others\n", before_path.c_str());
    std::printf("%8s %9s %10s %7s %11s %11s %9s", "size", "curl s", "cmd s", "ratio", "curl MiB", "cmd MiB",
                "cmd/PDF");
    if (!before_path.empty()) std::printf(" %10s %7s %11s %9s", "before s", "ratio", "before MiB", "bef/PDF");
    std::printf("\n");
    for (int mb : sizes) {
        const fs::path pdf = home / fmt::format("doc-{}mb.pdf", mb);
        // The seed is the size, so curl and the command send the same bytes at each size.
        write_file(pdf, make_pdf(static_cast<size_t>(mb) * 1024 * 1024, static_cast<unsigned>(mb)));
        // The real file size, used for the peak-over-PDF ratios.
        const double pdf_mib = static_cast<double>(fs::file_size(pdf)) / kMiB;
        const fs::path request = home / "request.json", reply = home / "reply.json";
        write_file(request, request_line(pdf));
        std::vector<double> base, cmd, before;
        long base_peak = 0, cmd_peak = 0, before_peak = 0;
        // One sealdesk-cmd run; false (and the reason printed) when it did not sign.
        auto run_cmd = [&](const std::string& program, std::vector<double>& secs, long& peak) {
            // The request file becomes the command's standard input and the reply file its
            // standard output.
            const auto c = run_measured({program, "--engine-url", engine.url()}, request.string(), reply.string());
            if (!reply_ok(reply)) {
                std::fprintf(stderr, "%s failed: %s\n", program.c_str(), read_file(reply).substr(0, 300).c_str());
                return false;
            }
            secs.push_back(c.first);
            // Keeps the highest peak of all runs. The times keep every run for the median.
            peak = std::max(peak, c.second);
            return true;
        };
        // Each round runs curl, this build, then the other build, in turn, so drift in the
        // engine's speed falls on all of them.
        for (int i = 0; i < runs; ++i) {
            // An empty Expect header stops curl from waiting for "100 Continue" before sending the
            // large body.
            const auto b = run_measured({"curl", "-sk", "--noproxy", "*", "-H", "Expect:", "-o",
                                         (home / "curl-out.pdf").string(), "-F",
                                         "pdf=@" + pdf.string() + ";type=application/pdf;filename=document.pdf", "-F",
                                         "meta=<" + (home / "meta.json").string(), engine.url() + "/sign"});
            base.push_back(b.first);
            base_peak = std::max(base_peak, b.second);
            if (!run_cmd(cmd_path, cmd, cmd_peak)) return 1;
            if (!before_path.empty() && !run_cmd(before_path, before, before_peak)) return 1;
        }
        // Empties the Signed folder so the outputs of one size do not pile up on disk.
        for (const auto& f : fs::directory_iterator(home / "Documents" / "CorvaneSealdesk" / "Signed")) fs::remove(f);
        // The ratio is median command time over median curl time. 1.50 s against 1.20 s prints
        // 1.25.
        std::printf("%5d MB %9.3f %10.3f %7.2f %11.1f %11.1f %9.2f", mb, median(base), median(cmd),
                    median(cmd) / median(base), base_peak / 1024.0, cmd_peak / 1024.0, cmd_peak / 1024.0 / pdf_mib);
        if (!before.empty())
            std::printf(" %10.3f %7.2f %11.1f %9.2f", median(before), median(before) / median(base),
                        before_peak / 1024.0, before_peak / 1024.0 / pdf_mib);
        std::printf("\n");
        std::fflush(stdout);
        fs::remove(pdf), fs::remove(request), fs::remove(reply);
    }

    std::printf("\nsign_pdf_with_image vs curl -F to the same /sign (median of %d runs); engine io: the command's\n"
                "own exchange with the engine; own: the rest of the command; peak: peak RSS of the process that\n"
                "holds the call's arguments; added: peak above its RSS just before the call\n", runs);
    std::printf("%8s %9s %10s %7s %12s %10s %12s %9s %10s %9s\n", "size", "curl s", "command s", "ratio",
                "engine io s", "own s", "peak MiB", "peak/PDF", "added MiB", "added/PDF");
    for (int mb : sizes) {
        const fs::path pdf = home / fmt::format("doc-{}mb.pdf", mb);
        write_file(pdf, make_pdf(static_cast<size_t>(mb) * 1024 * 1024, static_cast<unsigned>(mb)));
        const double pdf_mib = static_cast<double>(fs::file_size(pdf)) / kMiB;
        std::vector<double> base, cmd, exchange, own;
        long peak = 0, added = 0;
        for (int i = 0; i < runs; ++i) {
            base.push_back(run_measured({"curl", "-sk", "--noproxy", "*", "-H", "Expect:", "-o", (home / "curl-out.pdf").string(), "-F",
                                         "pdf=@" + pdf.string() + ";type=application/pdf;filename=document.pdf", "-F",
                                         "meta=<" + (home / "meta.json").string(), engine.url() + "/sign"})
                               .first);
            // A fresh process for each call, so its peak and "before" belong to that call alone.
            json r = run_child(self, engine.url(), pdf, home / "child.log");
            if (!r.is_object() || !r["ok"].get<bool>()) {
                std::fprintf(stderr, "command failed: %s\n", r.dump().c_str());
                return 1;
            }
            cmd.push_back(r["seconds"].get<double>());
            exchange.push_back(r["exchange_s"].get<double>());
            // The command's own time is its total minus the engine exchange found in its log.
            own.push_back(cmd.back() - exchange.back());
            peak = std::max(peak, r["peak_kib"].get<long>());
            // The largest rise above the RSS just before the call, over all runs.
            added = std::max(added, r["peak_kib"].get<long>() - r["before_kib"].get<long>());
        }
        for (const auto& f : fs::directory_iterator(home / "Documents" / "CorvaneSealdesk" / "Signed")) fs::remove(f);
        std::printf("%5d MB %9.3f %10.3f %7.2f %12.3f %10.3f %12.1f %9.2f %10.1f %9.2f\n", mb, median(base),
                    median(cmd), median(cmd) / median(base), median(exchange), median(own), peak / 1024.0,
                    peak / 1024.0 / pdf_mib, added / 1024.0, added / 1024.0 / pdf_mib);
        std::fflush(stdout);
        fs::remove(pdf);
    }

    // A batch: one-page PDFs through a session, then the archive; with a
    // signed-in user (history rows) and without. --batch=0 leaves it out.
    if (batch < 2) {
        // Nothing was added to the temporary home that needs keeping, so it is removed here too.
        fs::remove_all(home);
        return 0;
    }
    std::vector<std::string> pdfs;
    // 2000-byte PDFs, so each stream is 1400 bytes. Seeds from 1000 up keep each document's bytes
    // different.
    for (int i = 0; i < batch; ++i) pdfs.push_back(make_pdf(2000, 1000u + static_cast<unsigned>(i)));
    {
        // The payloads below use user_id 1, which expects this to be the first row of the fresh
        // database.
        sealdesk::Db db = *sealdesk::open_db();
        (void)db.exec("INSERT INTO users (full_name, email, password_hash, created_at) "
                      "VALUES ('Bench', 'bench@example.com', 'x', '2026-01-01T00:00:00+00:00')");
    }
    // The first round carries user_id, so history rows are written. The second round omits it.
    for (bool with_user : {true, false}) {
        auto payload = [&](const std::string& pdf, int i) {
            json p = {{"pdf_base64", sealdesk::base64_encode(pdf)}, {"image_base64", ""},
                      {"boxes", json::array({box()})}, {"doc_title", fmt::format("doc {}", i)}, {"mode", "dsc"}};
            if (with_user) p["user_id"] = 1;
            return p;
        };
        // session_start signs document 0, so the loop below starts at 1 and both vectors hold
        // batch - 1 timings.
        Reply start = call("session_start", {{"payload", payload(pdfs[0], 0)}});
        const json started = json::parse(start.text);
        const std::string token = started["session_token"].get<std::string>();
        std::vector<std::string> paths{started["signed_path"].get<std::string>()};
        std::vector<int> ids;
        // document_id is kept only when the reply has a number, as it does in the round with a
        // user.
        if (started["document_id"].is_number()) ids.push_back(started["document_id"].get<int>());

        // The token is escaped for the query string of the engine's session URL.
        char* escaped = curl_easy_escape(nullptr, token.c_str(), static_cast<int>(token.size()));
        const std::string sign_url = engine.url() + "/session/sign?token=" + escaped;
        curl_free(escaped);
        // Alternate the two so that drift in the engine's speed falls on both.
        std::vector<double> raw, cmd;
        // Baselines, so only syncs made during the session_sign calls are counted.
        const long syncs_before = g_syncs.load(), sync_ns_before = g_sync_ns.load();
        for (int i = 1; i < batch; ++i) {
            // The raw POST goes to the same session URL, so both sides are measured against the
            // same engine session.
            raw.push_back(raw_post(sign_url, pdfs[static_cast<size_t>(i)]));
            json p = payload(pdfs[static_cast<size_t>(i)], i);
            p["session_token"] = token;
            const auto t = Clock::now();
            Reply r = call("session_sign", {{"payload", std::move(p)}});
            cmd.push_back(seconds_since(t));
            const json j = json::parse(r.text);
            paths.push_back(j["signed_path"].get<std::string>());
            if (j["document_id"].is_number()) ids.push_back(j["document_id"].get<int>());
        }
        // Syncs made only during the session_sign calls, raw POSTs included. Their total time is
        // taken on the next line.
        const long session_syncs = g_syncs.load() - syncs_before;
        const double session_sync_ms = static_cast<double>(g_sync_ns.load() - sync_ns_before) / 1e6;
        // Its arguments are the token at the top level, not a payload.
        call("session_end", {{"sessionToken", token}});
        json zip_payload = {{"batch_title", "bench batch"}, {"signed_paths", paths}, {"sign_method", "dsc"},
                            {"temp_document_ids", ids}};
        if (with_user) zip_payload["user_id"] = 1;
        const auto zt = Clock::now();
        Reply zipped = call("finalize_batch_zip", {{"payload", zip_payload}});
        const double zip_s = seconds_since(zt);
        const long zip_syncs = g_syncs.load() - syncs_before - session_syncs;  // session_end's too
        double raw_sum = 0, cmd_sum = 0;
        for (double v : raw) raw_sum += v;
        for (double v : cmd) cmd_sum += v;
        // The number of session_sign calls, batch - 1.
        const double n = static_cast<double>(cmd.size());
        std::printf("\nbatch of %d one-page PDFs, %s (session_sign vs a raw libcurl POST of the same form)\n", batch,
                    with_user ? "signed-in user: history rows" : "no user: no database");
        std::printf("  engine + transport per document: median %.2f ms, mean %.2f ms\n", median(raw) * 1e3,
                    raw_sum / n * 1e3);
        std::printf("  session_sign per document:       median %.2f ms, mean %.2f ms\n", median(cmd) * 1e3,
                    cmd_sum / n * 1e3);
        // The archive time is spread over all `batch` documents, including the one signed by
        // session_start.
        std::printf("  finalize_batch_zip: %.1f ms in all, %.2f ms per document (%s)\n", zip_s * 1e3,
                    zip_s * 1e3 / batch, json::parse(zipped.text)["message"].get<std::string>().c_str());
        // The back end's share: what session_sign adds to the engine's exchange,
        // and the archive (with the rows' replacement) spread over the documents.
        std::printf("  per document: back end %.2f ms (median difference + archive share) beside the engine's\n"
                    "  %.2f ms (median)\n",
                    (median(cmd) - median(raw)) * 1e3 + zip_s * 1e3 / batch, median(raw) * 1e3);
        // Per-document sync figures divide by batch - 1, the number of session_sign calls. sync_ms
        // probes the database's own directory.
        std::printf("  syncs: %ld for %d session_sign calls (%.2f per document, %.2f ms per document waiting on\n"
                    "  them), %ld in session_end and finalize_batch_zip; one 4 KiB append + fdatasync beside\n"
                    "  app.db: median %.2f ms\n",
                    session_syncs, batch - 1, static_cast<double>(session_syncs) / (batch - 1),
                    session_sync_ms / (batch - 1), zip_syncs, sync_ms(sealdesk::db_path().parent_path()));
        std::fflush(stdout);
    }

    // Removes the temporary home, database and engine log included, once the engine is the only
    // child left.
    fs::remove_all(home);
    return 0;
}
