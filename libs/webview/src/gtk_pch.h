// Heavy system headers shared by the library's rooms.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
