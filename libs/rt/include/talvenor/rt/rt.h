// The whole async runtime kit.
#pragma once

#include "talvenor/rt/broadcast.h"
#include "talvenor/rt/channel.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/fwd.h"
#include "talvenor/rt/mutex.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/thread.h"
#include "talvenor/rt/timer.h"
#include "talvenor/rt/watch.h"
