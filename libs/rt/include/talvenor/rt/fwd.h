// Names of rt's types for headers that only pass them by reference or pointer; include the
// defining header (clock.h, channel.h, task.h, ...) where they are used.
#pragma once

namespace talvenor::rt {

class Clock;
class RealClock;
class ManualClock;
class Sleep;
class Interval;

class Notify;
class Mutex;
class MutexGuard;

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

template <typename T>
class JoinHandle;
struct RuntimeOptions;
class Runtime;

}  // namespace talvenor::rt
