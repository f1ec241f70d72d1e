// The log targets of the engine's parts. A part spread over several sources logs under one target,
// so each target is named once, here.
#pragma once

namespace dravo {

inline constexpr const char* kConfigLog = "dravo::config";
inline constexpr const char* kContextLog = "dravo::context";
inline constexpr const char* kTreeLog = "dravo::tree";
inline constexpr const char* kThreadpoolLog = "dravo::threadpool";
inline constexpr const char* kFlusherLog = "dravo::flusher";
inline constexpr const char* kPagecacheLog = "dravo::pagecache";
inline constexpr const char* kSegmentLog = "dravo::pagecache::segment";
inline constexpr const char* kIobufLog = "dravo::pagecache::iobuf";
inline constexpr const char* kLoggerLog = "dravo::pagecache::logger";
inline constexpr const char* kSnapshotLog = "dravo::pagecache::snapshot";
inline constexpr const char* kBlobIoLog = "dravo::pagecache::blob_io";
inline constexpr const char* kIteratorLog = "dravo::pagecache::iterator";

}  // namespace dravo
