// Test driver: runs one session headless on the configured stand-in camera and reports what
// the display loop did, as JSON lines on standard output. Standard output holds nothing else:
// the session's console text (this process's and its workers' lines, whole and in order) goes
// to standard error.
//
//   session_probe --seconds 60 [--camera-source 0] [--ws-port 0]
//
// Lines: {"event":"listening","port":P} once the frame server listens (macOS persona);
// {"event":"measurement","status":...,"fields":{...phys_data_dict...},"t":...} for every
// measurement the display loop took, with the status text it set; {"event":"alert",...};
// last {"event":"summary","preview_frames":N,"measurements":M,"alerts":[...],
// "statuses":[...],"ended_s":...}. SIGTERM or SIGINT stops the session as Stop does.
//
// Exit status 0 when the session ran until the time asked or a signal stopped it, or took a
// measurement; 1, with the reason on one line of standard error, when it ended before that
// without a single measurement (no camera, a worker that failed at start); 2 on bad usage.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>

#include "kestrovia/kestrovia.h"
#include "kestrovia/processes/worker_base.h"
#include "kestrovia/session/platform_outputs.h"
#include "kestrovia/session/session_display.h"
#include "kestrovia/session/worker_pipeline.h"

namespace {

using nlohmann::json;

std::atomic<bool> g_stop_requested{false};

void on_signal(int) { g_stop_requested = true; }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json field_json(const kestrovia::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, double>) {
          return std::isfinite(v) ? json(v) : json(nullptr);
        } else {
          return json(v);
        }
      },
      value);
}

// The standard output the probe was started with, kept for the JSON lines alone.
int g_json_fd = -1;

// Keeps the original standard output for the JSON lines (close-on-exec, so workers never hold
// it) and points descriptor 1 at standard error, where the workers' standard output, inherited,
// goes as well. False when a descriptor cannot be set up.
bool reserve_stdout_for_json() {
  std::fflush(stdout);
  g_json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  return g_json_fd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

// Output lines stay whole: one write(2) per line, so other threads cannot split one.
std::mutex g_out_mutex;
void emit(const json& line) {
  std::string text = line.dump();
  text += '\n';
  std::lock_guard lock(g_out_mutex);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(g_json_fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Forwards to the real pipeline and keeps the measurements the display loop takes, so that
// each can be reported with the status text that follows it.
class RecordingPipeline : public kestrovia::SessionPipeline {
 public:
  RecordingPipeline(std::unique_ptr<kestrovia::SessionPipeline> inner, std::vector<kestrovia::Measurement>& taken)
      : inner_(std::move(inner)), taken_(taken) {}
  void start_workers() override { inner_->start_workers(); }
  std::optional<kestrovia::TelemetryRecord> take_telemetry() override { return inner_->take_telemetry(); }
  std::optional<kestrovia::CameraFrame> take_newest_frame() override { return inner_->take_newest_frame(); }
  bool measurement_waiting() override { return inner_->measurement_waiting(); }
  std::optional<kestrovia::Measurement> take_measurement() override {
    auto m = inner_->take_measurement();
    if (m) taken_.push_back(*m);
    return m;
  }
  kestrovia::QueueDepths depths() override { return inner_->depths(); }
  std::optional<kestrovia::WorkerEnd> ended_worker() override { return inner_->ended_worker(); }
  void set_stop() override { inner_->set_stop(); }
  void join_workers(double camera_timeout, double worker_timeout) override {
    inner_->join_workers(camera_timeout, worker_timeout);
  }
  void terminate_stragglers() override { inner_->terminate_stragglers(); }
  void drain_queues() override { inner_->drain_queues(); }

 private:
  std::unique_ptr<kestrovia::SessionPipeline> inner_;
  std::vector<kestrovia::Measurement>& taken_;
};

int usage() {
  std::cerr << "usage: session_probe --seconds S [--camera-source N|UID] [--ws-port P]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, kestrovia::session_worker_table())) return *code;

  double seconds = 0;
  kestrovia::CameraSource camera_source = 0LL;
  int ws_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    try {
      if (flag == "--seconds") {
        seconds = std::stod(value);
      } else if (flag == "--camera-source") {
        std::size_t used = 0;
        const long long index = std::stoll(value, &used);
        camera_source = used == value.size() ? kestrovia::CameraSource(index) : kestrovia::CameraSource(value);
      } else if (flag == "--ws-port") {
        ws_port = std::stoi(value);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      if (flag != "--camera-source") return usage();
      camera_source = value;
    }
  }
  if (seconds <= 0) return usage();
  if (!reserve_stdout_for_json()) {
    std::fprintf(stderr, "session_probe: standard output cannot be set up: %s\n", std::strerror(errno));
    return 1;
  }
  cv::setNumThreads(kestrovia::kDisplayProcessOpenCvThreads);  // as kestrovia_app
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  const Constants& constants = Constants::get();
  std::vector<kestrovia::Measurement> taken;  // since the last status text
  long long measurements = 0;
  long long preview_frames = 0;
  std::vector<std::string> statuses;
  json alerts = json::array();

  kestrovia::SessionParts parts;
  parts.make_pipeline = [&](const kestrovia::SessionConfig& config) -> std::unique_ptr<kestrovia::SessionPipeline> {
    return std::make_unique<RecordingPipeline>(kestrovia::make_worker_pipeline(config, constants), taken);
  };
  kestrovia::WebSocketFrameOutput* server = nullptr;
  if (constants.IS_MACOS) {
    auto output = std::make_unique<kestrovia::WebSocketFrameOutput>("127.0.0.1", ws_port, 85);
    server = output.get();
    parts.websocket_server = std::move(output);
  }

  interprocess::Event stop_button = interprocess::Event::create();
  interprocess::Event overlay = interprocess::Event::create();
  kestrovia::Kestrovia runner(
      stop_button, overlay, [&](const cv::Mat&) { ++preview_frames; },
      [&](const std::string& text) {
        if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
        const double t = wall_seconds();
        for (const kestrovia::Measurement& m : taken) {
          json fields = json::object();
          for (const kestrovia::Field& f : kestrovia::fields(m.data_dict)) fields[std::string(f.name)] = field_json(f.value);
          emit({{"event", "measurement"}, {"status", text}, {"t", t}, {"fields", fields}});
          ++measurements;
        }
        taken.clear();
      },
      [&] { return camera_source; }, kestrovia::UserCredentials{},
      [&](const std::string& level) {
        alerts.push_back(level);
        emit({{"event", "alert"}, {"level", level}, {"t", wall_seconds()}});
      },
      nullptr, std::move(parts));

  std::atomic<bool> done{false};
  std::atomic<bool> stop_asked{false};  // by the time running out or a signal
  const auto started = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool listening_told = false;
    while (!done) {
      if (server && !listening_told && server->server().listening_port() != 0) {
        emit({{"event", "listening"}, {"port", server->server().listening_port()}});
        listening_told = true;
      }
      if (g_stop_requested || std::chrono::steady_clock::now() >= until) {
        stop_asked = true;
        stop_button.set();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  runner.run();
  const double ended = wall_seconds();
  done = true;
  watcher.join();
  emit({{"event", "summary"},
        {"preview_frames", preview_frames},
        {"measurements", measurements},
        {"alerts", alerts},
        {"statuses", statuses},
        {"ended_s", ended}});
  if (!stop_asked && measurements == 0) {
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string told;  // every status text of the session, on one line
    for (const std::string& text : statuses) told += (told.empty() ? "" : " / ") + text;
    std::replace(told.begin(), told.end(), '\n', ' ');
    std::fprintf(stderr, "session_probe: the session ended after %.1f s of the %g s asked, without a measurement: %s\n",
                 ran, seconds, told.empty() ? "no status text" : told.c_str());
    return 1;
  }
  return 0;
}
