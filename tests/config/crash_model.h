// What a power cut may leave of the store directory after the calls that a
// DiskRecorder saw, under the rules of the storage engines' own crash tests
// (SQLite's crash VFS, LevelDB's fault-injection environment, ALICE):
//  - bytes written since a file's last fsync may be lost, or only a prefix
//    of them kept;
//  - a change of the directory (create, rename, removal) made since the
//    directory's last fsync may be lost, and such changes need not reach
//    the disk in the order they were made;
//  - what was synced stays.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk_recorder.h"

namespace quillmere::config::testutil {

// A directory's content: base name -> bytes.
using DirImage = std::map<std::string, std::string>;

// Reads every regular file of `dir` (none of the lock file).
DirImage ReadImage(const std::string& dir);
// Fills the empty directory `dir` with exactly `image` (files 0600).
void WriteImage(const std::string& dir, const DirImage& image);

class CrashModel {
 public:
  // Up to this many unsynced directory changes every subset of them is
  // tried; beyond it, every prefix and every set missing one change.
  static constexpr size_t kAllSubsetsUpTo = 12;

  // `durable`: what the directory holds, all of it on the disk already.
  CrashModel(std::string dir, const DirImage& durable);

  // Applies one recorded call; failed and removed calls change nothing.
  // False for a call the model cannot follow (another directory, mkdir).
  // Temporary files get names by their order of creation, so that images
  // of different runs compare.
  bool Apply(const DiskCall& call);

  // What a killed process leaves: every call in full.
  DirImage Current() const;
  // Every distinct content the directory may have after a power cut now.
  // Unsynced bytes are lost, half kept, or all kept.
  std::vector<DirImage> CrashImages() const;

  size_t pendingChanges() const { return pending_.size(); }

 private:
  struct Inode {
    std::string synced, written;
  };
  struct Change {
    enum Kind { kLink, kRename, kUnlink } kind;
    std::string name, to;
    int inode;
  };
  void AddImages(const std::map<std::string, int>& names, std::vector<DirImage>& out) const;

  std::string dir_;
  std::vector<Inode> inodes_;
  std::map<std::string, int> durable_, current_;
  std::vector<Change> pending_;
  std::map<int, int> open_;  // descriptor -> inode
  std::map<std::string, std::string> tempNames_;
  std::set<std::string> used_;
};

}  // namespace quillmere::config::testutil
