// Whole-process figures an operator of the agent cares about, each measured
// beside its baseline in the same run (absolute times drift on a shared
// machine): idle footprint, the command path, a flood on the commands
// topic, the control channel, the binding store, and what the rare
// operations (link, refresh, unlink, power-off) leave behind. Prints a table of medians and ratios;
// never fails on a figure. Run through scripts/bench (needs root: network namespaces).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/linux_env.h"
#include "base/time.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "mqtt_client.h"
#include "rig.h"
#include "stats.h"
#include "support/hooked_env.h"
#include "support/temp_dir.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

struct Options {
  int idleSeconds = 60;
  int commands = 200;
  int cliRuns = 30;
  int storeRuns = 10;
  int startRuns = 7;
  std::vector<std::string> wrapper;  // every daemon start's, for profiling
};

// Lines printed under the table: where the time of a figure goes.
std::vector<std::string>& Notes() {
  static std::vector<std::string> notes;
  return notes;
}
void Note(std::string line) { Notes().push_back(std::move(line)); }

// The median wall time of `quillmere-agent --version`: what starting and
// ending the program costs before it does anything.
double versionMs = 0;

double ToMs(Clock::duration d) { return Ms(d).count(); }

std::string Fixed(double v, int digits = 2) { return fmt::format("{:.{}f}", v, digits); }

Row Compare(std::string what, double ours, double base, std::string unit, double limit,
            std::string target, double slack = 0) {
  double ratio = base > 0 ? ours / base : 0;
  bool ok = ours <= base * limit + slack;
  return {std::move(what),          Fixed(ours) + " " + unit,
          Fixed(base) + " " + unit, fmt::format("{:.2f}x", ratio),
          std::move(target),        ok ? "ok" : "MISSED"};
}

// ---- /proc readings ----

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A "Name:   1234 kB" field of a /proc status-like file, in KiB.
long Field(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) {
    if (text.rfind(name + ":", 0) != 0) return -1;
    at = 0;
  } else {
    at += 1;
  }
  return std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

struct Footprint {
  double rssKiB = 0, anonKiB = 0;
};

Footprint FootprintOf(pid_t pid) {
  std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  std::string rollup = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  return {static_cast<double>(Field(status, "VmRSS")),
          static_cast<double>(Field(rollup, "Anonymous"))};
}

// User plus system clock ticks of the whole process.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) in >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  in >> utime >> stime;
  return utime + stime;
}

// Context switches of each thread, by thread id: each one is a wake-up.
std::map<std::string, std::pair<std::string, long>> ThreadWakeups(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::string s = ReadFile(t.path().string() + "/status");
    std::string comm = ReadFile(t.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out[t.path().filename().string()] = {
        comm, Field(s, "voluntary_ctxt_switches") + Field(s, "nonvoluntary_ctxt_switches")};
  }
  return out;
}

long Wakeups(pid_t pid) {
  long total = 0;
  for (const auto& [tid, w] : ThreadWakeups(pid)) total += w.second;
  return total;
}

// A /proc/<pid>/smaps field ("Rss", "Anonymous") summed by what backs each
// mapping: a file's name, [heap], [stack], or [anon] for the rest.
std::map<std::string, long> SmapsByMapping(pid_t pid, const std::string& field) {
  std::istringstream smaps(ReadFile(fmt::format("/proc/{}/smaps", pid)));
  std::map<std::string, long> byName;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   path": the path is the sixth field.
      std::istringstream f(line);
      std::string skip, path;
      for (int i = 0; i < 5; ++i) f >> skip;
      std::getline(f >> std::ws, path);
      name = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
    } else if (line.starts_with(field + ":")) {
      byName[name] += std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return byName;
}

// The largest entries, "name 1.23, ..." in MiB.
std::string Largest(const std::map<std::string, long>& byName, size_t top) {
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [n, kib] : byName) sorted.emplace_back(kib, n);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (size_t i = 0; i < sorted.size() && i < top && sorted[i].first != 0; ++i) {
    out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ", sorted[i].second,
                       static_cast<double>(sorted[i].first) / 1024);
  }
  return (out.empty() ? "none" : out) + " MiB";
}

// ---- 1. Idle footprint ----

void Idle(Rig& rig, Child& daemon, const Options& o, std::vector<Row>& rows) {
  SpawnOptions so;
  so.netns = rig.HostNs();
  // Without a terminal its output is block-buffered, so there is no line to
  // wait for: the settling pause below covers its connection.
  Child sub({"/usr/bin/mosquitto_sub", "-h", "localhost", "-p", std::to_string(rig.broker().port()),
             "--cafile", rig.ca().ca_file(), "-q", "1", "-t",
             fmt::format("quillmere/{}/commands", Rig::kThing)},
            so);
  std::this_thread::sleep_for(3s);  // let both settle after the last traffic
  if (sub.WaitLine("", 0ms)) throw std::runtime_error("idle mosquitto_sub: " + sub.Output());
  std::vector<double> rss, anon, subRss, subAnon;
  long ticks0 = CpuTicks(daemon.pid());
  auto threads0 = ThreadWakeups(daemon.pid());
  long subTicks0 = CpuTicks(sub.pid()), subWake0 = Wakeups(sub.pid());
  auto start = Clock::now();
  for (int i = 0;; ++i) {
    Footprint d = FootprintOf(daemon.pid()), s = FootprintOf(sub.pid());
    rss.push_back(d.rssKiB);
    anon.push_back(d.anonKiB);
    subRss.push_back(s.rssKiB);
    subAnon.push_back(s.anonKiB);
    if (i * 10 >= o.idleSeconds) break;
    std::this_thread::sleep_until(start + std::chrono::seconds((i + 1) * 10));
  }
  long ticks = CpuTicks(daemon.pid()) - ticks0, wake = 0;
  std::map<std::string, long> byName;  // threads that woke, by name
  for (const auto& [tid, w] : ThreadWakeups(daemon.pid())) {
    auto before = threads0.find(tid);
    long n = w.second - (before == threads0.end() ? 0 : before->second.second);
    wake += n;
    if (n > 0) byName[w.first] += n;
  }
  std::string woke;
  for (const auto& [name, n] : byName)
    woke += fmt::format("{}{} {}", woke.empty() ? "" : ", ", name, n);
  long subTicks = CpuTicks(sub.pid()) - subTicks0, subWake = Wakeups(sub.pid()) - subWake0;
  rows.push_back(Compare("idle RSS (daemon vs mosquitto_sub)", Median(rss) / 1024,
                         Median(subRss) / 1024, "MiB", 1.5, "<= 1.5x, then 1.2x"));
  double anonMiB = Median(anon) / 1024;
  rows.push_back({"idle anonymous memory", Fixed(anonMiB) + " MiB",
                  Fixed(Median(subAnon) / 1024) + " MiB", "", "<= 2 MiB",
                  anonMiB <= 2 ? "ok" : "MISSED"});
  long keepalives = o.idleSeconds / 30;
  // A clock tick is 10 ms of CPU charged to whichever thread holds it; the
  // wake-ups say whether anything but the keep-alive traffic ran.
  rows.push_back({fmt::format("idle CPU ticks over {} s", o.idleSeconds), std::to_string(ticks),
                  std::to_string(subTicks), "", "", ""});
  rows.push_back(
      {fmt::format("idle wake-ups over {} s ({} keep-alives)", o.idleSeconds, keepalives),
       std::to_string(wake), std::to_string(subWake), "", "<= 4 per keep-alive",
       wake <= 4 * std::max<long>(keepalives, 1) ? "ok" : "MISSED"});
  Note("idle wake-ups by daemon thread: " + (woke.empty() ? std::string("none") : woke));
  Note("idle RSS by mapping, daemon: " + Largest(SmapsByMapping(daemon.pid(), "Rss"), 8));
  Note("idle RSS by mapping, mosquitto_sub: " + Largest(SmapsByMapping(sub.pid(), "Rss"), 8));
  std::string threads = ReadFile(fmt::format("/proc/{}/status", daemon.pid()));
  rows.push_back({"daemon threads", std::to_string(Field(threads, "Threads")), "", "", "", ""});
}

// ---- 1b. One wake's confirmation ----

// What watching for one woken computer costs the daemon: one that answers
// at once (the LAN peer), and one that never does, probed once a second for
// the whole window (10 s, the settings' least).
void Confirmation(Rig& rig, Child& daemon, std::vector<Row>& rows) {
  const std::string awake = "02:77:00:00:00:02", asleep = "02:77:00:00:00:99";
  if (std::string err = rig.lan().Ip({"link", "set", "peer0", "address", awake}); !err.empty()) {
    throw std::runtime_error("peer MAC: " + err);
  }
  const std::string settings = rig.state() + "/settings.json";
  std::ofstream(settings) << fmt::format(
      R"({{"wake_confirmation_seconds":10,"wake_targets":{{"{}":{{"address":"10.77.0.2"}},)"
      R"("{}":{{"address":"10.77.0.99"}}}}}})",
      awake, asleep);
  SpawnOptions so;
  so.env = rig.CliEnv();
  struct Case {
    std::string mac, what;
    int status;
  } cases[] = {{awake, "answers at once", 0}, {asleep, "never answers (10 s window)", 1}};
  for (const Case& c : cases) {
    long ticks0 = CpuTicks(daemon.pid());
    // Threads come and go (the watching one ends with its watch): each is
    // read every 50 ms while the command runs, and counted as last seen.
    auto seen = ThreadWakeups(daemon.pid());
    const auto before = seen;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        for (const auto& [tid, w] : ThreadWakeups(daemon.pid())) seen[tid] = w;
        std::this_thread::sleep_for(50ms);
      }
    });
    int status = -1;
    double seconds = ToMs(TimeRun({rig.Testbed(), "wake", c.mac, "--wait"}, so, &status)) / 1000;
    done = true;
    sampler.join();
    long ticks = CpuTicks(daemon.pid()) - ticks0, wake = 0, watcher = 0;
    for (const auto& [tid, w] : seen) {
      auto b = before.find(tid);
      long n = w.second - (b == before.end() ? 0 : b->second.second);
      wake += n;
      if (w.first == "wake-confirm") watcher += n;
    }
    rows.push_back({"wake --wait, a computer that " + c.what, Fixed(seconds, 2) + " s", "", "",
                    c.status ? "the window" : "< 2 s",
                    status == c.status && (c.status || seconds < 2) ? "ok" : "MISSED"});
    rows.push_back({"  daemon CPU ticks; wake-ups (of them the watching thread)",
                    fmt::format("{}; {} ({})", ticks, wake, watcher), "", "",
                    c.status ? "watch <= 3/s" : "",
                    c.status && watcher > 3 * seconds ? "MISSED" : ""});
  }
  std::filesystem::remove(settings);
}

// ---- 2. Command path ----

void Commands(Rig& rig, const Options& o, std::vector<Row>& rows) {
  std::unique_ptr<MqttClient> pub, sub;
  rig.host().Run([&] {
    pub = std::make_unique<MqttClient>("bench-pub", "localhost", rig.broker().port(),
                                       rig.ca().ca_file());
    sub = std::make_unique<MqttClient>("bench-sub", "localhost", rig.broker().port(),
                                       rig.ca().ca_file());
  });
  std::string topic = fmt::format("quillmere/{}/commands", Rig::kThing);
  sub->Subscribe(topic);
  // The agent's own account of a command: when its "received" event reaches
  // a subscriber splits the agent's share into checking and announcing the
  // command (before) and what follows it up to the packet (after).
  sub->Subscribe(fmt::format("quillmere/{}/events", Rig::kThing));
  std::vector<double> agentLat, subLat, extra, toEvent, afterEvent;
  int warmup = 10, lost = 0;
  for (int i = 0; i < warmup + o.commands; ++i) {
    std::string id = fmt::format("bench-{}-{}", getpid(), i);
    std::string mac = fmt::format("02:00:00:00:{:02X}:{:02X}", (i >> 8) & 0xff, i & 0xff);
    std::string payload = rig.SignedWake(id, mac);
    auto t0 = Clock::now();
    pub->Publish(topic, payload);
    std::optional<Clock::time_point> packetAt;
    while (auto p = rig.peer().Next(5s)) {
      auto at = Clock::now();
      if (p->bytes.size() == 102 && p->bytes[10] == ((i >> 8) & 0xff) &&
          p->bytes[11] == (i & 0xff)) {
        packetAt = at;
        break;
      }
    }
    auto subAt = sub->Arrival("\"" + id + "\"", 5s, "\"sig\"");
    auto eventAt = sub->Arrival("\"" + id + "\"", 5s, "agent.command.received");
    sub->Arrival("\"" + id + "\"", 5s, "agent.wake.emitted");
    if (!packetAt || !subAt || !eventAt) {
      ++lost;
      continue;
    }
    if (i >= warmup) {
      agentLat.push_back(ToMs(*packetAt - t0));
      subLat.push_back(ToMs(*subAt - t0));
      extra.push_back(ToMs(*packetAt - *subAt));
      toEvent.push_back(ToMs(*eventAt - *subAt));
      afterEvent.push_back(ToMs(*packetAt - *eventAt));
    }
    // Commands come seconds apart in use. Closer than the peer's delayed
    // ACK (40 ms), the broker's answer to the agent's last event, not yet
    // acknowledged, would hold the next command back under Nagle's rule on
    // the broker's side of the connection.
    std::this_thread::sleep_for(60ms);
  }
  if (lost) std::fprintf(stderr, "command path: %d commands without packet or receipt\n", lost);
  std::string n = fmt::format(" (n={})", agentLat.size());
  rows.push_back(Compare("command p50: publish->magic packet vs ->subscriber" + n,
                         Quantile(agentLat, 0.5), Quantile(subLat, 0.5), "ms", 1.2, "<= 1.2x"));
  rows.push_back(Compare("command p99: publish->magic packet vs ->subscriber" + n,
                         Quantile(agentLat, 0.99), Quantile(subLat, 0.99), "ms", 1.2, "<= 1.2x"));
  Note(fmt::format(
      "command path, agent's share p50/p99: command receipt -> its \"received\" event at a "
      "subscriber {:.3f}/{:.3f} ms; that event -> magic packet {:.3f}/{:.3f} ms (the packet "
      "waits for the broker's PUBACK of the event)",
      Quantile(toEvent, 0.5), Quantile(toEvent, 0.99), Quantile(afterEvent, 0.5),
      Quantile(afterEvent, 0.99)));
  double p50 = Quantile(extra, 0.5), p99 = Quantile(extra, 0.99);
  rows.push_back({"agent-side work (packet - receipt) p50", Fixed(p50, 3) + " ms", "", "", "", ""});
  rows.push_back({"agent-side work (packet - receipt) p99", Fixed(p99, 3) + " ms", "", "", "< 1 ms",
                  p99 < 1 ? "ok" : "MISSED"});
}

// ---- 4. Control channel ----

void Control(Rig& rig, const Options& o, std::vector<Row>& rows) {
  SpawnOptions so;
  so.env = rig.CliEnv();
  std::vector<double> status, version;
  for (int i = 0; i < o.cliRuns + 3; ++i) {
    int st1 = 0, st2 = 0;
    double s = ToMs(TimeRun({rig.Testbed(), "status"}, so, &st1));
    double v = ToMs(TimeRun({rig.Testbed(), "--version"}, so, &st2));
    if (st1 != 0 || st2 != 0) throw std::runtime_error("status or --version failed");
    if (i < 3) continue;  // page cache and the like
    status.push_back(s);
    version.push_back(v);
  }
  versionMs = Median(version);
  rows.push_back(Compare("CLI `status` vs `--version` (whole process)", Median(status),
                         Median(version), "ms", 1.5, "<= 1.5x"));
}

// ---- 5. Store ----

void Store(Rig& rig, Child& daemon, const Options& o, std::vector<Row>& rows) {
  testing::TempDir dir;
  size_t plainSize = 0;
  // Timing spans around each step the store takes, to show where a Save's
  // time goes beyond the one encryption.
  struct Span {
    Clock::duration total{};
    int calls = 0;
  };
  std::map<std::string, Span> spans;
  auto timed = [&spans](const char* name, auto&& step) {
    auto t0 = Clock::now();
    auto r = step();
    Span& sp = spans[name];
    sp.total += Clock::now() - t0;
    ++sp.calls;
    return r;
  };
  // The daemon's Env, each store-level call timed; an atomic write's own
  // steps stay inside its "write+fsync".
  base::LinuxEnv linuxEnv;
  config::SystemdCredsEnv plain(&linuxEnv);
  testing::EnvCalls h;
  h.encrypt = [&](const base::Context& ctx, const base::Secret& text) {
    plainSize = text.size();
    return timed("encrypt", [&] { return plain.Encrypt(ctx, text); });
  };
  h.writeFile = [&](const std::string& path, std::string_view data, mode_t mode) {
    return timed("write+fsync", [&] { return plain.WriteFileAtomic(path, data, mode); });
  };
  h.syncDir = [&](const std::string& d) {
    return timed("dir fsync", [&] { return plain.SyncDir(d); });
  };
  h.rename = [&](const std::string& from, const std::string& to) {
    return timed("rename", [&] { return plain.RenameFile(from, to); });
  };
  h.remove = [&](const std::string& path) {
    return timed("remove", [&] { return plain.RemoveFile(path); });
  };
  testing::HookedEnv env(&plain, h);
  config::LinuxStore store(&env, (dir.path() / "state").string());
  std::filesystem::create_directories(store.dir());
  config::Config cfg;
  cfg.ApiBase = "https://api.example.test";
  cfg.IotEndpoint = "localhost";
  cfg.ThingName = Rig::kThing;
  cfg.IotToken = base::Secret(std::string(600, 't'));
  cfg.CommandSigningKey = base::Secret(std::string(64, 'k'));
  cfg.IotTokenExpiresAt = 4102444800;
  cfg.EndpointID = "ep-bench";
  cfg.UninstallToken = base::Secret(std::string(64, 'u'));
  if (base::Error err = store.Save(&cfg)) throw std::runtime_error("Save: " + err.Message());
  std::string input = dir / "plain";
  std::ofstream(input) << std::string(plainSize, 'p');
  std::vector<double> save, encrypt;
  spans.clear();
  for (int i = 0; i < o.storeRuns; ++i) {
    auto t0 = Clock::now();
    if (base::Error err = store.Save(&cfg)) throw std::runtime_error("Save: " + err.Message());
    save.push_back(ToMs(Clock::now() - t0));
    int st = 0;
    encrypt.push_back(ToMs(TimeRun({config::kSystemdCredsPath, "encrypt", "--with-key=host",
                                    std::string("--name=") + config::kCredentialName, input, "-"},
                                   {}, &st)));
    if (st != 0) throw std::runtime_error("systemd-creds encrypt failed");
  }
  rows.push_back(
      Compare(fmt::format("store Save ({} B envelope) vs systemd-creds encrypt", plainSize),
              Median(save), Median(encrypt), "ms", 1.3, "<= 1.3x"));
  std::string parts;
  double stepsMs = 0;
  for (const auto& [name, sp] : spans) {
    double each = ToMs(sp.total) / o.storeRuns;
    stepsMs += each;
    parts += fmt::format("{}{} {:.1f} ms ({}x)", parts.empty() ? "" : ", ", name, each,
                         sp.calls / o.storeRuns);
  }
  double meanSave = 0;
  for (double v : save) meanSave += v / static_cast<double>(save.size());
  Note("store Save, mean per call: " + parts + fmt::format(", rest {:.1f} ms", meanSave - stepsMs));

  // Start to socket ready over the stored binding, beside one decrypt of it.
  daemon.Stop();
  std::string cred = rig.state() + "/credentials.cred";
  std::vector<double> start, decrypt;
  for (int i = 0; i < o.startRuns; ++i) {
    auto d = rig.StartDaemon();
    start.push_back(ToMs(*d->WaitLine(Rig::kSocketReady, 1s) - d->started()));
    d->WaitLine(Rig::kConnected, 10s);
    if (i == o.startRuns - 1) {
      // The usual life of the daemon: started over a stored binding, no
      // link in this process.
      std::this_thread::sleep_for(2s);
      Footprint f = FootprintOf(d->pid());
      Note(fmt::format(
          "connected daemon started over a stored binding (no link in the process): RSS {:.2f} "
          "MiB, anonymous {:.2f} MiB",
          f.rssKiB / 1024, f.anonKiB / 1024));
    }
    d->Stop();
    int st = 0;
    decrypt.push_back(ToMs(TimeRun({config::kSystemdCredsPath, "decrypt",
                                    std::string("--name=") + config::kCredentialName, cred, "-"},
                                   {}, &st)));
    if (st != 0) throw std::runtime_error("systemd-creds decrypt failed");
  }
  Note(fmt::format(
      "daemon start {:.1f} ms: program start-up (a `--version` run) {:.1f} + decrypt {:.1f} + "
      "rest {:.1f}",
      Median(start), versionMs, Median(decrypt), Median(start) - versionMs - Median(decrypt)));
  rows.push_back(Compare("daemon start->socket ready vs systemd-creds decrypt", Median(start),
                         Median(decrypt), "ms", 1.3, "<= 1.3x + 10 ms", 10));
}

// ---- 6. Rare operations ----

// The shared libraries a process maps, by file name, in the order of their
// addresses.
std::vector<std::string> Libraries(pid_t pid) {
  std::istringstream maps(ReadFile(fmt::format("/proc/{}/maps", pid)));
  std::vector<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(line.rfind('/') + 1);
    if (name.find(".so") == std::string::npos) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// What only a link, a refresh, an unlink or a power-off used to bring in.
std::vector<std::string> RareLibraries(const std::vector<std::string>& libs) {
  std::vector<std::string> out;
  for (const std::string& name : libs) {
    for (const char* rare : {"libcurl", "libgnutls", "libnettle", "libp11-kit", "libkrb5",
                             "libgssapi", "libldap", "libssh2", "librtmp", "libsystemd"}) {
      if (name.starts_with(rare)) out.push_back(name);
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out.empty() ? "none" : out;
}

// The footprint once the process has been quiet for a while: the median of
// a few samples.
Footprint Settled(pid_t pid) {
  std::this_thread::sleep_for(3s);
  std::vector<double> rss, anon;
  for (int i = 0; i < 5; ++i) {
    Footprint f = FootprintOf(pid);
    rss.push_back(f.rssKiB);
    anon.push_back(f.anonKiB);
    std::this_thread::sleep_for(500ms);
  }
  return {Median(rss), Median(anon)};
}

// A daemon started over the stored binding, then taken through every
// operation that needs the cloud agent API or logind: its libraries and
// footprint before, and after each has ended.
void RareOperations(Rig& rig, std::vector<Row>& rows) {
  using testing::FakeAnswer;
  // The binding the cloud hands out expires within the refresh window, so
  // the link is followed at once by a refresh.
  rig.RouteBootstrap(base::UnixSeconds(std::chrono::system_clock::now()) + 7 * 24 * 3600);
  rig.cloud().Route("/agent/token/refresh",
                    FakeAnswer::Json(200, fmt::format(R"({{"iot_token":"iot-refreshed",)"
                                                      R"("command_signing_key":"{}",)"
                                                      R"("expires_at":4102444800}})",
                                                      Rig::kKey)));
  rig.cloud().Route("/agent/uninstall", FakeAnswer::Json(200, "{}"));

  auto d = rig.StartDaemon();
  if (!d->WaitLine(Rig::kConnected, 20s)) throw std::runtime_error("daemon did not connect");
  Footprint before = Settled(d->pid());
  std::vector<std::string> libs = Libraries(d->pid());
  auto anonBefore = SmapsByMapping(d->pid(), "Anonymous");

  // Unlinks, links again, and waits until the refresh that follows has
  // reconnected the session.
  auto relink = [&] {
    auto mark = Clock::now();
    rig.Cli({"unlink"}, "y\n");
    rig.Link();
    auto refreshed = d->WaitLine("Credenciais renovadas", 20s, mark);
    if (!refreshed || !d->WaitLine(Rig::kConnected, 20s, *refreshed)) {
      throw std::runtime_error("no refresh and reconnection after the link:\n" + d->Output());
    }
    return Settled(d->pid());
  };
  Footprint afterLink = relink();
  std::map<std::string, long> anonGrowth;
  for (const auto& [name, kib] : SmapsByMapping(d->pid(), "Anonymous")) {
    anonGrowth[name] = kib - anonBefore[name];
  }
  // What the first round left is kept once (caches, stacks of threads that
  // ended); a second round must add nothing.
  Footprint afterSecond = relink();

  std::unique_ptr<MqttClient> pub;
  rig.host().Run([&] {
    pub = std::make_unique<MqttClient>("bench-shutdown", "localhost", rig.broker().port(),
                                       rig.ca().ca_file());
  });
  auto mark = Clock::now();
  pub->Publish(fmt::format("quillmere/{}/commands", Rig::kThing), rig.SignedShutdown("bench-s1"));
  if (!d->WaitLine("Executando shutdown", 10s, mark)) {
    throw std::runtime_error("the shutdown command was not run:\n" + d->Output());
  }
  Footprint afterPowerOff = Settled(d->pid());
  std::vector<std::string> libsAfter = Libraries(d->pid());
  d->Stop();

  std::vector<std::string> rare = RareLibraries(libs), rareAfter = RareLibraries(libsAfter);
  rows.push_back({"libraries mapped, idle and connected", std::to_string(libs.size()), "", "",
                  "no curl/TLS/Kerberos/LDAP/libsystemd", rare.empty() ? "ok" : "MISSED"});
  rows.push_back({"libraries mapped after unlink, link, refresh, power-off",
                  std::to_string(libsAfter.size()), std::to_string(libs.size()), "",
                  "no curl/TLS/Kerberos/LDAP/libsystemd", rareAfter.empty() ? "ok" : "MISSED"});
  rows.push_back(Compare("RSS after unlink+link+refresh vs before", afterLink.rssKiB / 1024,
                         before.rssKiB / 1024, "MiB", 1.05, "<= 1.05x"));
  rows.push_back(Compare("anonymous after unlink+link+refresh vs before", afterLink.anonKiB / 1024,
                         before.anonKiB / 1024, "MiB", 1.05, "<= 1.05x"));
  rows.push_back(Compare("anonymous after a second unlink+link+refresh vs the first",
                         afterSecond.anonKiB / 1024, afterLink.anonKiB / 1024, "MiB", 1.05,
                         "<= 1.05x"));
  rows.push_back(Compare("RSS after a power-off request vs before", afterPowerOff.rssKiB / 1024,
                         before.rssKiB / 1024, "MiB", 1.05, "<= 1.05x"));
  Note("libraries of the idle daemon: " + Joined(libs));
  Note("anonymous memory grown over unlink+link+refresh: " + Largest(anonGrowth, 6));
  std::vector<std::string> added;
  for (const std::string& l : libsAfter) {
    if (std::find(libs.begin(), libs.end(), l) == libs.end()) added.push_back(l);
  }
  Note("libraries still mapped after the rare operations that were not before: " + Joined(added));
}

// ---- 3. A flood on the commands topic ----

// 1,500 unsigned commands of 120 KiB, as anyone who may publish on the
// commands topic could send them, as fast as the broker takes them; then a
// signed wake. The daemon's peak and settled memory against its idle, and
// whether the wake ran.
void Flood(Rig& rig, Child& daemon, std::vector<Row>& rows) {
  constexpr int kFlood = 1500;
  const std::string topic = fmt::format("quillmere/{}/commands", Rig::kThing);
  const int64_t soon = base::UnixSeconds(std::chrono::system_clock::now()) + 600;
  auto unsignedCommand = [&](int i) {
    std::string p = fmt::format(
        R"({{"action":"wake","command_id":"flood-{}","endpoint_id":"ep-other",)"
        R"("target_mac":"02:00:00:00:ff:01","expires_at":{},"thing_name":"{}","sig":"00","pad":")",
        i, soon, Rig::kThing);
    p.append(120 * 1024 - p.size() - 2, 'p');
    return p + "\"}";
  };
  // Idle is measured after one rejection, so that it counts the code a
  // rejection runs.
  auto mark = Clock::now();
  if (!rig.broker().Publish(topic, unsignedCommand(0)) ||
      !daemon.WaitLine("Comando rejeitado por assinatura invalida", 10s, mark)) {
    throw std::runtime_error("flood: the first unsigned command was not refused");
  }
  Footprint idle = Settled(daemon.pid());
  std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5";  // resets VmHWM
  std::vector<std::string> flood;
  for (int i = 1; i <= kFlood; ++i) flood.push_back(unsignedCommand(i));
  mark = Clock::now();
  if (!rig.broker().PublishEach(topic, flood, 0)) throw std::runtime_error("flood: publish failed");
  auto published = Clock::now();
  flood.clear();
  rig.broker().Publish(topic, rig.SignedWake("bench-after-flood", "02:00:00:00:FF:0F"));
  std::optional<Clock::time_point> packetAt;
  while (auto p = rig.peer().Next(15s)) {
    if (p->bytes.size() == 102 && p->bytes[10] == 0xFF && p->bytes[11] == 0x0F) {
      packetAt = Clock::now();
      break;
    }
  }
  auto over = daemon.WaitLine("Rajada de mensagens no topico de comandos encerrada", 20s, mark);
  Footprint after = Settled(daemon.pid());
  double peakMiB =
      static_cast<double>(Field(ReadFile(fmt::format("/proc/{}/status", daemon.pid())), "VmHWM")) /
      1024;
  double growth = peakMiB - idle.rssKiB / 1024;
  rows.push_back({fmt::format("flood {} x 120 KiB: RSS peak above idle", kFlood),
                  Fixed(growth) + " MiB", Fixed(idle.rssKiB / 1024) + " MiB", "", "<= 16 MiB",
                  growth <= 16 ? "ok" : "MISSED"});
  rows.push_back(Compare("flood: RSS settled after vs idle", after.rssKiB / 1024,
                         idle.rssKiB / 1024, "MiB", 1.05, "<= 1.05x"));
  rows.push_back({"flood: signed wake sent right after",
                  packetAt ? Fixed(ToMs(*packetAt - published)) + " ms" : "not executed", "", "",
                  "executed", packetAt ? "ok" : "MISSED"});
  std::string summary = "no burst line";
  if (over) {
    std::string out = daemon.Output();
    size_t at = out.find("Rajada de mensagens no topico de comandos encerrada");
    if (at != std::string::npos) summary = out.substr(at, out.find('\n', at) - at);
  }
  Note(fmt::format("flood: published in {:.2f} s; the daemon's line: {}",
                   std::chrono::duration<double>(published - mark).count(), summary));
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name, int* out) {
      std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      *out = std::atoi(a.c_str() + prefix.size());
      return true;
    };
    if (a.rfind("--wrap-daemon=", 0) == 0) {
      std::istringstream words(a.substr(14));
      for (std::string w; words >> w;) o.wrapper.push_back(w);
      continue;
    }
    if (!value("--idle-seconds", &o.idleSeconds) && !value("--commands", &o.commands) &&
        !value("--cli-runs", &o.cliRuns) && !value("--store-runs", &o.storeRuns) &&
        !value("--start-runs", &o.startRuns)) {
      throw std::runtime_error("unknown option " + a);
    }
  }
  return o;
}

int Run(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  Rig rig;
  rig.WrapDaemon(o.wrapper);
  auto daemon = rig.StartDaemon();
  rig.Link();
  if (!daemon->WaitLine(Rig::kConnected, 20s)) {
    throw std::runtime_error("daemon did not connect:\n" + daemon->Output());
  }
  std::vector<Row> rows;
  auto phase = [](const char* name) { std::fprintf(stderr, "bench: %s\n", name); };
  std::fprintf(stderr, "bench: daemon pid %d\n", static_cast<int>(daemon->pid()));
  phase("idle footprint");
  Idle(rig, *daemon, o, rows);
  phase("wake confirmation");
  Confirmation(rig, *daemon, rows);
  phase("command path");
  Commands(rig, o, rows);
  phase("command flood");
  Flood(rig, *daemon, rows);
  phase("control channel");
  Control(rig, o, rows);
  phase("store");
  Store(rig, *daemon, o, rows);
  phase("rare operations");
  RareOperations(rig, rows);
  PrintTable(rows);
  for (const std::string& n : Notes()) std::printf("%s\n", n.c_str());
  return 0;
}

}  // namespace
}  // namespace quillmere::bench

int main(int argc, char** argv) {
  try {
    return quillmere::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
