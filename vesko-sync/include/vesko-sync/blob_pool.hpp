// Blob buffers passed from the encoder of one Chunks answer back to the reader of the next, so
// that a serving node maps the memory of a chunk once rather than faulting in a fresh megabyte
// for every chunk it sends.
#pragma once

#include "p2p/buffer_pool.hpp"

namespace vesko::sync {

using BlobPool = p2p::BufferPool;

}  // namespace vesko::sync
