#pragma once
// Lives of a claim automation for the fault cases: a life is a child process (fork) that runs
// the real member over the real database file of a data folder and sends its inputs through the
// real device link and adb client to the simulated phone. What each phone screen reads as is
// the flow's table, and taps move the phone between screens as the game's do, so a second life
// meets the phone as the first one left it. A life reports, one line each, in a file that
// survives its SIGKILL: "utc N" before each frame, "frame SCREEN STATE" after it, "event SCREEN
// JSON", "stored ID" for each claim stored as the engine stores it, "full T" and "space T"
// (monotonic nanoseconds) around a full disk, "readonly T" when its disk failed, "locked T"
// and "unlocked T" around a database another process holds, "status JSON" at its end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "automations/automations.hpp"
#include "claim_support.hpp"
#include "db.hpp"
#include "detector/detector.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace faults {

using Json = util::json::Json;
using claim_tests::Screen;
using Make = std::function<std::unique_ptr<automations::Automation>(std::shared_ptr<db::Database>, automations::ClockPtr)>;

inline constexpr const char* SERIAL = claim_tests::SERIAL;
inline constexpr std::int64_t UTC_START = 1'773'144'000;

// What the phone shows a flow that lives as the program: a picture per screen, the taps that
// move between them, and the reward controls (the screen and the box a tap lands in).
struct Pictures {
  std::map<std::string, std::filesystem::path> png;
  // Screens that change on every capture (a battle going on): their pictures, one a capture in turn.
  std::map<std::string, std::vector<std::filesystem::path>> frames;
  Json transitions = Json::array();
  std::vector<std::pair<std::string, cv::Rect>> rewards;
  // Screens of another app than the game (the browser's pages): the app in front while one
  // is shown, and the accessibility document its window answers.
  std::map<std::string, std::string> apps;
  std::map<std::string, std::string> trees;
  // The web store the program asks for the weekly period ("host:port"), when the flow needs one.
  std::string store_host;
};

struct Flow {
  std::string id;
  std::string key;  // its progress record
  Make make;
  std::chrono::milliseconds frame_gap;  // engine time between two observed frames
  int resume_age;                       // seconds a recorded reward tap stays resumable
  int inputs;                           // inputs of a clean visit
  std::vector<int> reward_inputs;       // which of them (1-based) are reward taps
  std::string first;                    // the screen the phone shows at the start
  std::map<std::string, Screen> screens;
  Json transitions;
  std::vector<std::pair<std::string, cv::Rect>> rewards;  // reward taps: the screen and the control
  std::string reward_screen;                              // where the first reward tap is decided
  std::function<bool(const Json&)> in_flight;             // the stored record holds a reward tap
  // What the second life's log begins with when it met a record with a reward tap in flight,
  // inside the resumption age or past it.
  std::function<std::string(const Json& record, bool inside)> says;
  // False for a member that keeps no record of its taps (the gem taps): what the phone shows
  // is all it knows, so a tap that landed unseen by the game is not the member's to know.
  bool recorded = true;
  // For such a member: what its life's log says when it taps, so a second life that met the
  // reward shows it took it and one that met the screen without it shows it did not.
  std::string tap_said;
  Json device = Json::object();                   // more of the phone (its apps) for this flow
  // A screen of another app the first life left in front → what the game shows once the
  // player brings it back before the program starts again.
  std::map<std::string, std::string> player_returns;
  std::map<std::string, detector::GemMatch> gems;  // screens with a gem, and where the detector finds it
  // What the gem search reads on a screen at a frame (for a gem that moves between frames);
  // unset: the `gems` table.
  std::function<std::optional<automations::GemReading>(const std::string& shown, std::uint64_t frame)> reading;
  // Whether the member still has something to do on the screen shown; unset: its claim
  // observation is due.
  std::function<bool(automations::Automation&, const std::string& shown)> due;
  // Set: the life is the program (see above), and these are its pictures, drawn on first use.
  std::function<const Pictures&()> pictures;
  Json settings = Json::object();  // the automation's settings in the program
  // The program's life ends once no input has reached the phone for this long of its
  // engine's time.
  std::chrono::seconds quiet{20};
};

const std::vector<Flow>& flows();
const Flow& flow(const std::string& id);
std::vector<std::string> flow_ids();
// The flows that store a record of their reward taps before sending them.
std::vector<std::string> recorded_flow_ids();
// The flows the kill cases run: those that live as the program, and the others driven
// directly.
const std::vector<Flow>& kill_flows();
const Flow& kill_flow(const std::string& id);
// The taps between a flow's screens and its reward controls, from its pictures when it has them.
Json transitions_of(const Flow& flow);
std::vector<std::pair<std::string, cv::Rect>> rewards_of(const Flow& flow);
// The flows that live as the program (program_lives.cpp), and one of them by its id.
std::vector<Flow> program_flows();
const Flow& program_flow(const std::string& id);
// The phone shows `screen` as the harness (or the player) puts it there: for a flow of
// pictures, with that screen's app in front.
void show(const Flow& flow, testing_support::SimPhone& phone, const std::string& screen);
// Starting an activity on `from` (any screen when empty) shows `to`.
Json am_start(const std::string& from, const std::string& to);
// Writes one report line.
void say(int fd, const std::string& line);

// Another process with its own connection to a database file, as a second copy of the
// program or a database tool would have: it takes the file's write lock when asked and lets
// go when asked again. Started before any life, so it shares no connection state with one.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& file);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Each returns once the holder has done it; false when it could not.
  bool take() const;
  bool let_go() const;

 private:
  bool ask(char what) const;
  pid_t pid_ = -1;
  int ask_ = -1, told_ = -1;
};

// What a life meets besides the phone.
struct Hazards {
  // From the first frame that shows this screen on, for `full_frames` frames, no file of the
  // process can grow (as on a full disk); then space is back.
  std::string fill_on;
  int full_frames = 0;
  // Once nothing is due, the engine's time runs on (a minute a step) until the member is due
  // again, for at most this many observed frames in all.
  int keep_going_frames = 0;
  // The data folder is this ext4 image (make_image), mounted for the life alone. From the
  // first frame that shows `read_only_on` on, the file system fails as a disk going bad does:
  // every write to it an I/O error, and it stays read-only for the rest of the life.
  std::filesystem::path image;
  std::string read_only_on;
  // From the first frame that shows `lock_on` on, `holder` holds the database's write lock,
  // and lets go after the first frame on which the member gave up (its recovery event), or
  // after `lock_frames` frames.
  const Holder* holder = nullptr;
  std::string lock_on;
  int lock_frames = 6;
};
// A program life (Flow::pictures) meets the full disk and the failing one as the phone turns to
// the screen of the visit's first reward tap (the only screen it takes for them), in its own
// process, with the frames counted in the engine's time (`frame_gap` each). Keeping going, its
// engine's time leaps on once the visit has gone quiet until the member comes back, and stops
// leaping once a reward was reported. It takes no database holder.

// A program life's whole run in its child process (program_lives.cpp).
[[noreturn]] void live_program(const Flow& flow, testing_support::SimPhone& phone, const std::filesystem::path& data,
                               std::int64_t utc_start, int out, const Hazards& hazards);

// What a life's process does, before anything else, to meet its hazards: a write past a file's
// size limit fails (as on a full disk) rather than ending the process, and the image is mounted
// on the data folder for it alone.
void meet_hazards(const Hazards& hazards, const std::filesystem::path& data);
// No file of this process can grow from now on, as on a full disk (full), or they can again.
void fill_disk(bool full);
// The file system mounted on `at` fails from now on as a disk with errors does.
void break_file_system(const std::filesystem::path& at);
// CLOCK_MONOTONIC in nanoseconds, the clock of the phone's input log.
std::int64_t mono_ns();

// An empty ext4 image of a few megabytes, to hold a data folder.
void make_image(const std::filesystem::path& image);
// Why this machine cannot mount such an image for one process and fail it on demand (no root,
// no loop devices, no mkfs.ext4, no ext4 error trigger), or nothing when it can. Looked at once.
std::optional<std::string> images_unavailable();
// What a person does before using a disk that failed again: checks and repairs it.
void repair_image(const std::filesystem::path& image);
// Runs `fn` in a child process that has the image mounted on `at` (for it alone); false when
// the mount failed or `fn` threw.
bool in_image(const std::filesystem::path& image, const std::filesystem::path& at, const std::function<void()>& fn);
// Copies the data folder an image holds to `to`, mounting it read-only for the copy alone.
void copy_out(const std::filesystem::path& image, const std::filesystem::path& to);

struct Life {
  pid_t pid = -1;
  int fd = -1;  // the report's read end
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::int64_t> stored;
  std::int64_t last_utc = 0;
  std::optional<int> ended;  // the wait status, once the life has been reaped

  Life() = default;
  Life(Life&& other) noexcept;
  Life& operator=(Life&&) = delete;
  ~Life();
  // Takes what the life has reported so far, without waiting.
  void drain();
  // Everything reported, parsed (after the life has ended).
  void read();
};

// The report goes through a pipe: it survives the life's SIGKILL and no file size limit of
// the life stops it.
Life start(const Flow& flow, testing_support::SimPhone& phone, const std::filesystem::path& data, std::int64_t utc,
           const Hazards& hazards = {});
// Drains the life until `done` holds (true), or until it ends or reports nothing new for
// `stall` of real time (false). A loaded machine slows a life down, so only a life that has
// gone silent counts as stuck: a program life reports each second of its engine's time.
bool wait_until(Life& life, const std::function<bool()>& done, std::chrono::seconds stall);
// Waits for the life to end by itself; false (and kills it) on a failure or once it has
// reported nothing new for `stall`.
bool wait_end(Life& life, std::chrono::seconds stall);
// How long a life may report nothing, not even a move of its engine's clock, before it counts
// as stuck: one tick (a capture through the phone and its recognition) takes well under a
// second on a quiet machine, and many times that on a loaded one.
inline constexpr std::chrono::seconds LIFE_STALL{120};

// A data folder with its log folder.
struct Folder {
  testing_support::TempDir dir;
  std::filesystem::path data = dir / "data";
  Folder();
  // The program's own database file in the folder.
  std::filesystem::path db() const { return data / std::string(app::DATABASE_FILE); }
  std::filesystem::path log() const;
  std::string log_text() const;
  std::optional<Json> record(const std::string& key) const;
  std::vector<std::int64_t> claims() const;
};

Json scenario(const Flow& flow);
std::string integrity(const std::filesystem::path& file);
// The phone's input log without the accessibility capture's helper starts, which read the
// screen and send nothing to it.
Json inputs(testing_support::SimPhone& phone);
std::vector<Json> taps(testing_support::SimPhone& phone);
// Taps that landed on each reward control of the flow (same order as Flow::rewards).
std::vector<int> reward_taps(const Flow& flow, testing_support::SimPhone& phone);
// The monotonic second a life reported with `word` ("full", "space", "readonly"), or -1.
double stamp(const Life& life, const std::string& word);
// Claims and confirmed rewards a life reported.
int rewards_reported(const std::vector<std::string>& lines);
// Taps on the flow's reward controls sent between the monotonic seconds `from` and `to`.
std::vector<Json> reward_taps_between(const Flow& flow, testing_support::SimPhone& phone, double from, double to);

// A claim and a setting stored in a data folder's database before a fault meets it.
struct Kept {
  std::int64_t claim = 0;
  std::string note;  // the value of "faults.kept"
};
Kept store_kept(const std::filesystem::path& db, std::string note);  // throws when it cannot
// Nothing the folder held before (`kept`) nor a life stored (`stored`) is lost, and the file
// passes its integrity check.
void expect_nothing_lost(const Folder& folder, const Kept& kept, const std::vector<std::int64_t>& stored);

}  // namespace faults
