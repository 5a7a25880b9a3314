#pragma once
// The byte sink of the hot copy (Tx::WriteTo, Tx::Copy, Tx::CopyFile in tx.h).

#include <functional>

#include "common/error.h"
#include "tarsk/format.h"

namespace tarsk {

// Takes all of the bytes, or fails. The bytes are valid only during the call.
using ByteSink = std::function<common::Status(ByteView)>;

}  // namespace tarsk
