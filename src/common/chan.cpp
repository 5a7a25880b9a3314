/*
 * Defines the queue's outcomes once, so that every user compares the same error identities.
 */
#include "common/chan.h"

namespace common {

const Error kChanClosed = Error::Named("queue closed");
const Error kChanStopped = Error::Named("queue wait stopped");
const Error kChanTimeout = Error::Named("queue wait timed out");
const Error kChanNotReady = Error::Named("queue not ready");

}  // namespace common
