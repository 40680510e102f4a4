// `kelpford mcp` costs, measured on the real binary against a real `kelpford
// serve` on a loopback port:
//   BM_McpInitialize   process start to the initialize answer (a fresh
//                      `kelpford mcp` per iteration, in a served app folder)
//   BM_VersionOnly     process start to the end of `kelpford --version`:
//                      what starting the binary costs without the app
//   BM_ListRecordsTool a list_records tool call over stdio (30 records)
//   BM_ListRecordsREST the same GET /api/collections/bench/records made
//                      directly with libcurl on a kept-open connection
//   BM_HealthREST      GET /api/health alone, the same way
//   BM_PingTool        a ping over stdio: the protocol's own round trip
// The serve port is KF_BENCH_PORT (default 22100).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/tokens.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Port() {
  const char* p = std::getenv("KF_BENCH_PORT");
  return p && *p ? p : "22100";
}

// A child process with pipes to its standard input and output.
struct Proc {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string buf;

  static Proc Start(const std::vector<std::string>& args, const fs::path& cwd, bool quietErr = true) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Proc p;
    p.pid = fork();
    if (p.pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      if (quietErr) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    p.in = i[1];
    p.out = o[0];
    return p;
  }

  void Send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = write(in, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write to child");
      rest.remove_prefix(size_t(n));
    }
  }

  // The next line of output, or "" at its end.
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) {
        std::string rest = std::move(buf);
        buf.clear();
        return rest;
      }
      buf.append(tmp, size_t(n));
    }
  }

  void Finish(int sig = 0) {
    if (in >= 0) close(in);
    in = -1;
    if (sig && pid > 0) kill(pid, sig);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (out >= 0) close(out);
    out = -1;
    pid = -1;
  }
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A libcurl handle kept for every request, so its connection stays open.
struct Http {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Http() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  long Do(const std::string& method, const std::string& url, const std::string& token, const std::string& body,
          std::string& answer) {
    answer.clear();
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    }
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

// The served app folder: serve running, a superuser token, a collection
// "bench" of 30 records, and one `kelpford mcp` session already initialised.
struct Env {
  fs::path folder;
  std::string base;
  Proc serve;
  Proc mcp;
  Http http;
  std::string token;

  Env() {
    try {
      Setup();
    } catch (...) {
      serve.Finish(SIGTERM);
      throw;
    }
  }

  void Setup() {
    folder = fs::temp_directory_path() / ("kf-mcp-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    base = "http://127.0.0.1:" + Port();
    // Bootstraps the data folder; the token is signed from its secrets.
    token = kf::e2e::SuperuserToken(folder / ".kelpford" / "data", "bench@example.com");
    if (token.empty()) throw std::runtime_error("no superuser token");
    std::string answer;
    if (http.Do("GET", base + "/api/health", "", "", answer) != 0) {
      throw std::runtime_error("something answers on " + base + " already; pick another KF_BENCH_PORT");
    }
    serve = Proc::Start({KELPFORD_BIN, "serve", "--http", "127.0.0.1:" + Port()}, folder);
    for (int i = 0; http.Do("GET", base + "/api/health", "", "", answer) != 200; ++i) {
      if (i > 300) throw std::runtime_error("serve did not start on " + base);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    long created = http.Do("POST", base + "/api/collections", token,
            R"({"name":"bench","type":"base","fields":[{"name":"title","type":"text"},{"name":"n","type":"number"},)"
            R"({"name":"day","type":"date"}]})",
            answer);
    if (created != 200) throw std::runtime_error("creating the collection: " + answer);
    for (int i = 0; i < 30; ++i) {
      std::string body = R"({"title":"record number )" + std::to_string(i) + R"( with some text","n":)" +
                         std::to_string(i) + R"(,"day":"2026-11-)" + std::to_string(10 + i % 18) + R"("})";
      if (http.Do("POST", base + "/api/collections/bench/records", token, body, answer) != 200) {
        throw std::runtime_error("creating a record: " + answer);
      }
    }
    mcp = Proc::Start({KELPFORD_BIN, "mcp"}, folder);
    mcp.Send(InitializeLine());
    mcp.ReadLine();
  }
  ~Env() {
    mcp.Finish();
    serve.Finish(SIGTERM);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  static std::string InitializeLine() {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
           "\n";
  }
};

Env& TheEnv() {
  static Env* env = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* e = new Env();
    std::atexit([] { delete &TheEnv(); });
    return e;
  }();
  return *env;
}

void BM_McpInitialize(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string init = Env::InitializeLine();
  for (auto _ : state) {
    auto start = Clock::now();
    Proc p = Proc::Start({KELPFORD_BIN, "mcp"}, env.folder);
    p.Send(init);
    std::string answer = p.ReadLine();
    auto took = Clock::now() - start;
    if (answer.find("\"protocolVersion\"") == std::string::npos) state.SkipWithError("no initialize answer");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    p.Finish();
  }
}
BENCHMARK(BM_McpInitialize)->Iterations(1)->Repetitions(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VersionOnly(benchmark::State& state) {
  Env& env = TheEnv();
  for (auto _ : state) {
    auto start = Clock::now();
    Proc p = Proc::Start({KELPFORD_BIN, "--version"}, env.folder);
    while (!p.ReadLine().empty()) {
    }
    auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    p.Finish();
  }
}
BENCHMARK(BM_VersionOnly)->Iterations(1)->Repetitions(20)->UseManualTime()->Unit(benchmark::kMillisecond);
KF_BENCH_RATIO("BM_McpInitialize/iterations:1/repeats:20/manual_time",
               "BM_VersionOnly/iterations:1/repeats:20/manual_time");

void BM_ListRecordsTool(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_records","arguments":{"collection":"bench"}}})"
      "\n";
  for (auto _ : state) {
    env.mcp.Send(call);
    std::string answer = env.mcp.ReadLine();
    if (answer.find("totalItems") == std::string::npos) state.SkipWithError(("unexpected answer: " + answer).c_str());
  }
}
BENCHMARK(BM_ListRecordsTool)->Unit(benchmark::kMicrosecond);

void BM_ListRecordsREST(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string url = env.base + "/api/collections/bench/records";
  std::string answer;
  for (auto _ : state) {
    if (env.http.Do("GET", url, env.token, "", answer) != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_ListRecordsREST)->Unit(benchmark::kMicrosecond);
KF_BENCH_RATIO("BM_ListRecordsTool", "BM_ListRecordsREST");

// For reading the figures above: the health check alone, and one protocol
// round trip over the pipes with no tool behind it.
void BM_HealthREST(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string url = env.base + "/api/health";
  std::string answer;
  for (auto _ : state) {
    if (env.http.Do("GET", url, "", "", answer) != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_HealthREST)->Unit(benchmark::kMicrosecond);
void BM_PingTool(benchmark::State& state) {
  Env& env = TheEnv();
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  for (auto _ : state) {
    env.mcp.Send(call);
    env.mcp.ReadLine();
  }
}
BENCHMARK(BM_PingTool)->Unit(benchmark::kMicrosecond);

}  // namespace

