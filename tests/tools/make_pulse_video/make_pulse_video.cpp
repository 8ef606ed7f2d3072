// make_pulse_video: writes a face video with a synthetic pulse (see pulse_video.h).
//
//   make_pulse_video --output face.avi [--duration 20] [--fps 15] [--size 1280x720]
//                    [--heart-rate 72] [--breathing-rate 0] [--rsa-depth 0.08]
//                    [--breathing-schedule SEC:PER_MIN:DEPTH,...] [--amplitude 0.01]
//                    [--harmonic-ratio R] [--noise 2] [--motion 3] [--light-drift 0]
//                    [--seed 1] [--truth beats.csv] [--jobs N] [--progress]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "pulse_video.h"

namespace {

// Printed on standard output for --help, and on standard error below the message for a bad
// argument.
const char* kUsage =
    "usage: make_pulse_video --output <file.avi> [--duration SEC] [--fps FPS] [--size WxH]\n"
    "       [--heart-rate BPM] [--breathing-rate PER_MIN] [--rsa-depth FRACTION]\n"
    "       [--breathing-schedule SEC:PER_MIN:DEPTH,...] [--amplitude FRACTION]\n"
    "       [--harmonic-ratio R] [--noise SIGMA] [--motion PX] [--light-drift FRACTION]\n"
    "       [--seed N] [--truth beats.csv] [--jobs N] [--progress]\n"
    "--harmonic-ratio: amplitude of the beat's first harmonic over its fundamental, 0.24 to\n"
    "0.95 (default beat: 0.35); a higher ratio narrows the systolic peak, a lower one lowers the\n"
    "dicrotic wave.\n"
    "--breathing-schedule: breathing phases repeated over the video, in place of\n"
    "--breathing-rate and --rsa-depth; each lasts SEC seconds of PER_MIN breaths a minute that\n"
    "swing the heart rate by DEPTH, and holds a whole number of breaths (SEC x PER_MIN / 60),\n"
    "for example 120:15:0.035,80:9:0.15 (two minutes of normal breathing, then 80 s of slow,\n"
    "deep breathing).\n"
    "--jobs: threads drawing the frames, 1 to 1024 (default: the machine's cores); the video is\n"
    "the same for every number.\n"
    "--progress: frames written so far on stderr, at least every 5 s (rewritten in place on a\n"
    "terminal).\n";

// Accepts the text only if it is a number from beginning to end. std::stod stops at the first
// character it cannot use, so "15fps" gives used = 2 against a size of 5 and is refused. The words
// "nan" and "inf" do pass, so a caller that needs a range has to check it.
double number(const std::string& flag, const std::string& text) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    // A failed conversion counts as nothing used, which differs from the size of any text but the
    // empty one; that is why emptiness is tested separately.
    used = 0;
  }
  if (used != text.size() || text.empty()) throw std::invalid_argument(flag + " needs a number, got '" + text + "'");
  return v;
}

int jobs(const std::string& flag, const std::string& text) {
  // Built in advance because two places throw it: text that is no number and a number outside the
  // range get the same message.
  const std::invalid_argument needs(flag + " needs a whole number from 1 to " + std::to_string(pulse_video::kMaxJobs) +
                                    ", got '" + text + "'");
  double v = 0;
  try {
    v = number(flag, text);
  } catch (const std::invalid_argument&) {
    throw needs;
  }
  // Written as a negated condition so that NaN, for which each comparison is false, is refused
  // too. The range is settled before the cast to int. Whole numbers in other spellings pass: "1e2"
  // is 100.
  if (!(v >= 1 && v <= pulse_video::kMaxJobs && v == std::floor(v))) throw needs;
  return static_cast<int>(v);
}

// Reports "N of M frames (P%)" on stderr: on a terminal one line rewritten in place twice a
// second, elsewhere (a log) a line every 5 s; always the last frame.
class ProgressReport {
 public:
  // interval_ is worked out from terminal_, so terminal_ has to stay declared before it; members
  // are initialised in the order of their declaration.
  ProgressReport() : terminal_(isatty(STDERR_FILENO) == 1), interval_(terminal_ ? 0.5 : 5.0) {}

  void operator()(int written, int frames) {
    const auto now = std::chrono::steady_clock::now();
    // The last frame skips the time check, so the report ends with the full count.
    if (written < frames && std::chrono::duration<double>(now - last_).count() < interval_) return;
    last_ = now;
    // On a terminal the carriage return goes back to the start of the line, and the newline is
    // held back until the last frame. The percentage is rounded down: 299 of 300 shows 99%. frames
    // must not be 0.
    std::fprintf(stderr, "%smake_pulse_video: %d of %d frames (%d%%)%s", terminal_ ? "\r" : "", written, frames,
                 100 * written / frames, terminal_ && written < frames ? "" : "\n");
  }

 private:
  bool terminal_;
  double interval_;
  // Starts at construction, so the first report comes one interval later and not with the first
  // frame.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// "SEC:PER_MIN:DEPTH,SEC:PER_MIN:DEPTH,..."
std::vector<pulse_video::BreathingPhase> breathing_schedule(const std::string& flag, const std::string& text) {
  std::vector<pulse_video::BreathingPhase> phases;
  std::size_t start = 0;
  // With <= an empty text, or the empty piece after a trailing comma, still goes through the loop
  // once and is refused as a phase without colons.
  while (start <= text.size()) {
    // Without another comma find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string phase = text.substr(start, end - start);
    const std::size_t first = phase.find(':');
    const std::size_t second = first == std::string::npos ? first : phase.find(':', first + 1);
    // A phase must have exactly two colons: second is npos when there are fewer, and the further
    // search finds a third.
    if (second == std::string::npos || phase.find(':', second + 1) != std::string::npos) {
      throw std::invalid_argument(flag + " needs phases SEC:PER_MIN:DEPTH separated by commas, got '" + text + "'");
    }
    // For "120:15:0.035" the colons are at 3 and 6, giving "120", "15" and "0.035". An empty field
    // is refused by number.
    phases.push_back({number(flag, phase.substr(0, first)), number(flag, phase.substr(first + 1, second - first - 1)),
                      number(flag, phase.substr(second + 1))});
    // Steps over the comma. After the last phase this is one past the size, which ends the loop.
    start = end + 1;
  }
  return phases;
}

// Starts from the defaults of Options and overwrites what the command line names; when a flag is
// repeated, the later one wins. Bad input leaves as std::invalid_argument, which main answers with
// the usage text.
pulse_video::Options parse(int argc, char** argv) {
  pulse_video::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      // Help ends the program at once, so arguments after it are not looked at.
      std::exit(0);
    }
    // Handled before the check for a value, because this flag takes none.
    if (flag == "--progress") {
      o.progress = ProgressReport();
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    // The next argument is taken as the value whatever it looks like: in "--noise --seed" the text
    // "--seed" goes to number, which refuses it.
    const std::string value = argv[++i];
    if (flag == "--output") o.output = value;
    else if (flag == "--truth") o.truth_csv = value;
    else if (flag == "--duration") o.duration_sec = number(flag, value);
    else if (flag == "--fps") o.fps = number(flag, value);
    else if (flag == "--heart-rate") o.heart_rate_bpm = number(flag, value);
    else if (flag == "--breathing-rate") o.breathing_rate_bpm = number(flag, value);
    else if (flag == "--rsa-depth") o.rsa_depth = number(flag, value);
    else if (flag == "--breathing-schedule") o.breathing_schedule = breathing_schedule(flag, value);
    else if (flag == "--amplitude") o.amplitude = number(flag, value);
    else if (flag == "--harmonic-ratio") o.beat = pulse_video::beat_shape_with_harmonic_ratio(number(flag, value));
    else if (flag == "--noise") o.noise = number(flag, value);
    else if (flag == "--motion") o.motion_px = number(flag, value);
    else if (flag == "--light-drift") o.light_drift = number(flag, value);
    else if (flag == "--jobs") o.jobs = jobs(flag, value);
    else if (flag == "--seed") o.seed = static_cast<std::uint32_t>(number(flag, value));
    else if (flag == "--size") {
      // Split at the first x: "1280x720" gives 1280 and 720. In "1280x720x3" the second part is
      // "720x3", which number refuses.
      const auto x = value.find('x');
      if (x == std::string::npos) throw std::invalid_argument("--size needs WxH, got '" + value + "'");
      o.width = static_cast<int>(number(flag, value.substr(0, x)));
      o.height = static_cast<int>(number(flag, value.substr(x + 1)));
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const pulse_video::Options options = parse(argc, argv);
    const pulse_video::Result result = pulse_video::write_video(options);
    std::printf("make_pulse_video: wrote %s (%d frames, %zu beats)\n", options.output.c_str(), result.frames,
                result.beat_times.size());
    return 0;
  } catch (const std::invalid_argument& e) {
    // An invalid argument has its own handler ahead of the general one, which would otherwise
    // catch it as well. It prints the usage and exits with 2, whether it came from parse or from
    // write_video; other failures exit with 1.
    std::fprintf(stderr, "make_pulse_video: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
