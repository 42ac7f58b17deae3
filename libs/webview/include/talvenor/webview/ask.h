// A yes/no question to the person at a window, answered on the main thread.
#pragma once

#include <functional>
#include <string>

namespace talvenor::webview {

class App;

// Modal for the window `parent_label` when it exists; `done` gets true only
// for yes. The message is shown as plain text. Main thread.
void ask(App& app, const std::string& parent_label, const std::string& message, std::function<void(bool yes)> done);

// The same with the two buttons' texts given (the toolkit's own follow the
// system's language, not the program's).
struct AskButtons {
  std::string yes, no;
};
void ask(App& app, const std::string& parent_label, const std::string& message, const AskButtons& buttons,
         std::function<void(bool yes)> done);

}  // namespace talvenor::webview
