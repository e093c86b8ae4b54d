// For the tests under Wine, as the installer does it: asks a running agent to stop by closing its
// hidden window, and waits until the window is gone.
//   close-agent.exe PORT     the agent listening on PORT (window "Mirtaven Print Agent PORT")
//   close-agent.exe PORT 2   the same, asked twice, a tenth of a second apart (a double stop)
//   close-agent.exe          every running agent
// Exit status 0 once closed, 1 when no such agent runs (for PORT: none appeared within 10 s), 2
// when it did not stop within 20 s.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::wstring title = argc > 1 ? L"Mirtaven Print Agent " + std::wstring(argv[1], argv[1] + std::strlen(argv[1])) : L"";
  HWND window = ::FindWindowW(L"MirtavenPrintAgent", title.empty() ? nullptr : title.c_str());
  // An agent asked by its port may be starting still: its window comes with its listeners.
  for (int i = 0; window == nullptr && !title.empty() && i < 100; ++i) {
    ::Sleep(100);
    window = ::FindWindowW(L"MirtavenPrintAgent", title.c_str());
  }
  if (window == nullptr) {
    std::fprintf(stderr, "close-agent: no agent window\n");
    return 1;
  }
  const int times = argc > 2 ? std::atoi(argv[2]) : 1;
  do {
    for (int i = 0; i < times; ++i) {
      if (i > 0) ::Sleep(100);
      ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    for (int i = 0; i < 200 && ::IsWindow(window); ++i) ::Sleep(100);
    if (::IsWindow(window)) return 2;
    window = title.empty() ? ::FindWindowW(L"MirtavenPrintAgent", nullptr) : nullptr;
  } while (window != nullptr);
  return 0;
}
