/*
 * Tracks which names and bytes of one directory are already durable and which are not, from a
 * replayed list of disk calls, then lists the directory contents a power cut could leave.
 * ReadImage and WriteImage move such contents between a real directory and a map of name to bytes.
 * A CrashModel is built from durable content and fed each recorded call through Apply, in call
 * order. It is then asked for Current or CrashImages. File bytes live in inodes_, names map to
 * inode indexes in current_ and durable_, and unsynced name changes queue in pending_ until the
 * directory is synced.
 */
#include "crash_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "config/durable.h"
#include "config/store_dir.h"
#include "store_test_util.h"

namespace quillmere::config::testutil {
namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// An entry that is not a regular file adds a test failure, but it is still read into the image
// under its name.
DirImage ReadImage(const std::string& dir) {
  DirImage image;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The lock file never appears in an image.
    if (name == kLockFileName) continue;
    EXPECT_TRUE(e.is_regular_file()) << name;
    image[name] = ReadFile(e.path().string());
  }
  return image;
}

void WriteImage(const std::string& dir, const DirImage& image) {
  for (const auto& [name, bytes] : image) {
    std::string path = dir + "/" + name;
    // O_EXCL makes any name already in the directory fail the assertion instead of being
    // overwritten, so `dir` must not yet hold any name of `image`.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // A short write fails the test, and ASSERT returns at once, so later files of the image are
    // not written.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
}

// Each starting file gets its own inode with equal synced and written bytes, and it is both
// durable and current, so no change starts pending.
CrashModel::CrashModel(std::string dir, const DirImage& durable) : dir_(std::move(dir)) {
  for (const auto& [name, bytes] : durable) {
    inodes_.push_back({bytes, bytes});
    durable_[name] = current_[name] = static_cast<int>(inodes_.size()) - 1;
    // Temporary files already there keep their names.
    tempNames_[name] = name;
    // Reserving the name keeps a later temporary file from being given it as its canonical name.
    used_.insert(name);
  }
}

bool CrashModel::Apply(const DiskCall& c) {
  // Failed calls and flushes the test took out leave the model unchanged, yet they still count as
  // followed.
  if (c.result != 0 || c.removed) return true;
  if (c.kind == DiskCall::kMkdir) return false;
  if (c.kind == DiskCall::kSyncDir) {
    if (c.path != dir_) return false;
    // A directory sync makes every current name durable at once and empties the queue of unordered
    // name changes. File bytes are untouched; only a file sync moves them to synced.
    durable_ = current_;
    pending_.clear();
    return true;
  }
  // Calls on files of any other directory, subdirectories included, cannot be followed.
  if (parentOf(c.path) != dir_) return false;
  auto nameOf = [this](const std::string& path) {
    std::string name = baseName(path);
    // Names not shaped like temporary files are used as they are.
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return name;
    auto [it, fresh] = tempNames_.emplace(name, "");
    // n starts at the map's size, new entry included (3 when two names were known before), and
    // rises past any canonical name already current, durable or handed out.
    for (size_t n = tempNames_.size(); fresh; ++n) {
      // Past any name that the starting image already holds.
      std::string canonical =
          std::string(kTempPrefix) + std::to_string(n) + std::string(kTempSuffix);
      if (current_.count(canonical) || durable_.count(canonical) ||
          !used_.insert(canonical).second) {
        continue;
      }
      it->second = canonical;
      fresh = false;
    }
    // A temporary name seen before maps to the same canonical name, so the create, write and
    // rename of one file agree.
    return it->second;
  };
  const std::string name = nameOf(c.path);
  switch (c.kind) {
    case DiskCall::kCreate: {
      // A new file starts with empty synced and written bytes, and its link stays pending until a
      // directory sync.
      inodes_.push_back({});
      int id = static_cast<int>(inodes_.size()) - 1;
      current_[name] = id;
      open_[c.fd] = id;
      pending_.push_back({Change::kLink, name, {}, id});
      return true;
    }
    case DiskCall::kWrite:
      if (!open_.count(c.fd)) return false;
      inodes_[open_[c.fd]].written += c.data;
      return true;
    case DiskCall::kSync:
      if (!open_.count(c.fd)) return false;
      // A file sync makes every byte written so far survive any crash, whether or not its name is
      // durable yet.
      inodes_[open_[c.fd]].synced = inodes_[open_[c.fd]].written;
      return true;
    case DiskCall::kClose:
      // Only the descriptor goes away; the inode and its bytes stay.
      open_.erase(c.fd);
      return true;
    case DiskCall::kRename: {
      if (parentOf(c.to) != dir_ || !current_.count(name)) return false;
      int id = current_[name];
      current_.erase(name);
      // The target name takes the inode and drops whatever inode it held before, as rename
      // replaces its target.
      current_[nameOf(c.to)] = id;
      pending_.push_back({Change::kRename, name, nameOf(c.to), id});
      return true;
    }
    case DiskCall::kRemove: {
      if (!current_.count(name)) return false;
      int id = current_[name];
      current_.erase(name);
      pending_.push_back({Change::kUnlink, name, {}, id});
      return true;
    }
    default:
      return false;
  }
}

DirImage CrashModel::Current() const {
  DirImage image;
  // A killed process keeps every byte the calls wrote, synced or not.
  for (const auto& [name, id] : current_) image[name] = inodes_[id].written;
  return image;
}

void CrashModel::AddImages(const std::map<std::string, int>& names,
                           std::vector<DirImage>& out) const {
  // Each file with unsynced bytes keeps none, half or all of them.
  std::vector<std::pair<std::string, std::vector<std::string>>> choices;
  for (const auto& [name, id] : names) {
    const Inode& in = inodes_[id];
    std::vector<std::string> options = {in.written};
    if (in.written != in.synced) {
      // Only appended tails are modelled; written bytes that do not begin with the synced bytes
      // fail the test.
      EXPECT_TRUE(in.written.starts_with(in.synced)) << "only appends are modelled: " << name;
      size_t tail = in.written.size() - in.synced.size();
      options.push_back(in.synced);
      // For example, synced "ab" and written "abcdef" give a tail of 4 and the options "abcdef",
      // "ab" and "abcd". A tail of 1 has no middle option.
      if (tail > 1) options.push_back(in.written.substr(0, in.synced.size() + tail / 2));
    }
    choices.emplace_back(name, std::move(options));
  }
  std::vector<size_t> pick(choices.size(), 0);
  while (true) {
    DirImage image;
    for (size_t i = 0; i < choices.size(); ++i) {
      image[choices[i].first] = choices[i].second[pick[i]];
    }
    out.push_back(std::move(image));
    // pick is a mixed-radix counter: the first digit that does not wrap ends the step, and
    // wrapping every digit ends the loop. For example, 3 and 2 options give 6 images.
    size_t i = 0;
    while (i < pick.size() && ++pick[i] == choices[i].second.size()) pick[i++] = 0;
    if (i == pick.size()) break;
  }
}

std::vector<DirImage> CrashModel::CrashImages() const {
  const size_t n = pending_.size();
  std::vector<std::vector<bool>> subsets;
  // For example, n = 3 gives masks 0 to 7, which are 8 subsets, and bit i keeps change i.
  if (n <= kAllSubsetsUpTo) {
    for (size_t mask = 0; mask < (size_t{1} << n); ++mask) {
      std::vector<bool> keep(n);
      for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
      subsets.push_back(std::move(keep));
    }
  } else {
    // Beyond the bound there are n+1 prefixes plus n sets missing one change, 2n+1 subsets in all;
    // n = 13 gives 27 instead of 8192.
    for (size_t len = 0; len <= n; ++len) {
      std::vector<bool> keep(n, false);
      for (size_t i = 0; i < len; ++i) keep[i] = true;
      subsets.push_back(std::move(keep));
    }
    for (size_t skip = 0; skip < n; ++skip) {
      std::vector<bool> keep(n, true);
      keep[skip] = false;
      subsets.push_back(std::move(keep));
    }
  }
  std::vector<DirImage> images;
  for (const auto& keep : subsets) {
    // Each subset starts from the durable names and replays only its kept changes, in call order.
    std::map<std::string, int> names = durable_;
    for (size_t i = 0; i < n; ++i) {
      if (!keep[i]) continue;
      const Change& c = pending_[i];
      if (c.kind == Change::kLink) {
        names[c.name] = c.inode;
      } else if (c.kind == Change::kRename) {
        names[c.to] = c.inode;
        // The old name is dropped only if it still points at the renamed inode. If the earlier
        // link to it was left out, the old name stays as durable had it.
        if (auto it = names.find(c.name); it != names.end() && it->second == c.inode)
          names.erase(it);
      } else if (auto it = names.find(c.name); it != names.end() && it->second == c.inode) {
        names.erase(it);
      }
    }
    AddImages(names, images);
  }
  // Different subsets and byte choices often give the same content; the set drops repeats and
  // returns the images in sorted order.
  std::set<DirImage> distinct(images.begin(), images.end());
  return {distinct.begin(), distinct.end()};
}

}  // namespace quillmere::config::testutil
