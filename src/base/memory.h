// Giving memory back after the rare operations (a link, a refresh, a
// connection), so that a daemon that lives for months idles at the size it
// had after its first connection rather than at its high-water mark.
#pragma once

namespace quillmere::base {

// Hands back to the system the heap pages that hold only freed blocks, and
// the pages of the calling thread's stack below the caller's frame: a thread
// that went deep once (a TLS handshake, a JSON document) would otherwise
// keep them for its whole life. Costs far less than any operation worth
// calling it after; never call it on a path that runs per command.
void ReleaseFreedMemory();

}  // namespace quillmere::base
