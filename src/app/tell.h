// Words the native side tells pages.
#pragma once

#include <string_view>

namespace orvel {

class App;
namespace shell {
class Window;
}

void tell(App& app, std::string_view label, std::string_view word);
void sync_windows(App& app, const shell::Window& caller);

}  // namespace orvel
