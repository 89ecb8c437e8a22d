/*
 * Tests the browser launch helpers: splitting a DevTools endpoint address into host and port,
 * building the command lines that start Chrome and stop processes, picking listening PIDs out of
 * netstat output, and locating a Chrome executable. The find_chrome tests hand it the probes of a
 * fake Machine, which answers from in-memory sets and maps, so each case fixes exactly which
 * files, registry values and search-path entries exist. Machine also records every registry place
 * read, so a test can check the order of reads and where they stop.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "engine/browser/chrome.h"

namespace engine::browser {
namespace {

TEST(CdpUrl, SplitsIntoHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222", "127.0.0.1", 9222},
      {"127.0.0.1:9222", "127.0.0.1", 9222},  // the scheme is optional
      {"http://localhost:1", "localhost", 1},
      {"http://127.0.0.1: 9222 ", "127.0.0.1", 9222},  // int() allows blanks around the number
      {"http://127.0.0.1:+09_222", "127.0.0.1", 9222},
      {"http://http://127.0.0.1:65535", "127.0.0.1", 65535},  // every occurrence goes
      {"127.0.0.http://1:80", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    const CdpEndpoint e = parse_cdp_url(c.url);
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
  }
}

TEST(CdpUrl, RejectsWhatIsNoHostAndPort) {
  for (const char* url : {"http://127.0.0.1", "https://127.0.0.1:9222", "http://[::1]:9222", "http://127.0.0.1:9222/",
                          "http://127.0.0.1:", "http://127.0.0.1:port", "http://127.0.0.1:92 22", "http://127.0.0.1:9_",
                          "http://127.0.0.1:9__2", "http://127.0.0.1:0x10", "http://127.0.0.1:0", "http://127.0.0.1:-1",
                          "http://127.0.0.1:65536", "http://127.0.0.1:99999999999999999999", ""}) {
    // The bracketed IPv6 URL is expected here and again as a BadCdpUrl below, so both checks pass
    // only if BadCdpUrl can be caught as std::invalid_argument.
    EXPECT_THROW(parse_cdp_url(url), std::invalid_argument) << url;
  }
  // What the refusal names: the address, or the port's text, as given.
  const auto refusal = [](const char* url) {
    try {
      parse_cdp_url(url);
    } catch (const BadCdpUrl& e) {
      return std::pair{e.kind, std::string(e.what())};
    }
    // A default Kind with the text "parsed" marks a URL that did not throw, so it matches none of
    // the expected pairs.
    return std::pair{BadCdpUrl::Kind{}, std::string("parsed")};
  };
  EXPECT_EQ(refusal("http://[::1]:9222"), std::pair(BadCdpUrl::Kind::NotHostAndPort, std::string("http://[::1]:9222")));
  EXPECT_EQ(refusal("http://127.0.0.1:65536"), std::pair(BadCdpUrl::Kind::PortOutOfRange, std::string("65536")));
  // " +0 " reads as zero, so PortOutOfRange covers zero as well as values above 65535, and the
  // message keeps the blanks exactly as given.
  EXPECT_EQ(refusal("http://127.0.0.1: +0 "), std::pair(BadCdpUrl::Kind::PortOutOfRange, std::string(" +0 ")));
}

TEST(ChromeCommandLine, FixedArgumentsThenExtras) {
  EXPECT_EQ(version_url("127.0.0.1", "9222"), "http://127.0.0.1:9222/json/version");
  // Each argument is its own element, so the space in the user data directory needs no quoting;
  // the extras follow the fixed flags in the order given.
  const std::vector<std::string> expected{
      "/usr/bin/chromium",       "--remote-debugging-port=9333", "--user-data-dir=/tmp/a b/chrome_debug",
      "--no-first-run",          "--no-default-browser-check",  "--headless=new",
      "--no-sandbox"};
  EXPECT_EQ(chrome_command_line("/usr/bin/chromium", 9333, "/tmp/a b/chrome_debug", {"--headless=new", "--no-sandbox"}),
            expected);
  // With no extras, only the executable and the four fixed flags remain.
  EXPECT_EQ(chrome_command_line("chrome", 1, "d", {}).size(), 5u);
  EXPECT_EQ(fuser_command_line("9222"), (std::vector<std::string>{"fuser", "-k", "9222/tcp"}));
  EXPECT_EQ(taskkill_command_line("42"), (std::vector<std::string>{"taskkill", "/F", "/PID", "42"}));
  EXPECT_EQ(netstat_command_line(), (std::vector<std::string>{"netstat", "-ano"}));
}

TEST(Netstat, ListeningPidsOfThePort) {
  const std::string listing =
      "\r\n"
      "Active Connections\r\n"
      "\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:80                [::]:0                 LISTENING       4242\r\n"
      "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       555\r\n"
      "  TCP    0.0.0.0:800            0.0.0.0:0              LISTENING       556\r\n"
      "  TCP    127.0.0.1:80           127.0.0.1:50123        ESTABLISHED     777\r\n"
      "  TCP    127.0.0.1:80           0.0.0.0:0              listening       778\r\n"
      "  TCP    127.0.0.1:80           0.0.0.0:0              LISTENING       12a\r\n"
      "  TCP    127.0.0.1:80           0.0.0.0:0              LISTENING\r\n"
      "  UDP    0.0.0.0:80             *:*                    LISTENING\t31 \r\n"
      "TCP 10.0.0.1:80 0.0.0.0:0 LISTENING 99";  // no line end at the end
  // Only lines whose address ends in ":" plus the exact port, whose state is upper-case LISTENING
  // and whose PID is all digits count. Duplicates are kept (4242 from IPv4 and IPv6), the protocol
  // column is not checked (the UDP line), a tab counts as a blank, and a line without leading
  // blanks or a final line end still counts.
  EXPECT_EQ(listening_pids(listing, "80"), (std::vector<std::string>{"4242", "4242", "31", "99"}));
  EXPECT_EQ(listening_pids(listing, "8080"), (std::vector<std::string>{"555"}));
  // "8" matches nothing, so the port is not compared as a prefix.
  EXPECT_TRUE(listening_pids(listing, "8").empty());
  EXPECT_TRUE(listening_pids("", "80").empty());
  // A bare carriage return ends a line too, as text-mode reading treats it.
  EXPECT_EQ(listening_pids("TCP 0.0.0.0:9222 0.0.0.0:0 LISTENING 7\rTCP 0.0.0.0:9222 x LISTENING 8", "9222"),
            (std::vector<std::string>{"7", "8"}));
}

// A machine made of a set of regular files, registry values and search-path entries.
struct Machine {
  // Paths that is_regular_file reports as existing.
  std::set<std::string> files;
  std::map<std::string, RegistryRead> registry;  // by "LM\..." or "CU\..."
  // Bare name to the full path that find_on_path returns.
  std::map<std::string, std::string> on_path;
  // Only when this is set do the probes get a read_registry, which is how the tests model a
  // machine without a registry.
  bool windows = false;
  std::vector<std::string> asked;  // registry places read, in order

  // Each probe captures this, so the Machine must outlive the returned probes and later changes to
  // it show through; the cases below hold Machine& for that reason.
  ChromeProbes probes() {
    ChromeProbes p;
    p.is_regular_file = [this](const std::string& path) { return files.count(path) > 0; };
    if (windows) {
      p.read_registry = [this](const RegistryPlace& place) {
        const std::string name = (place.hive == Hive::LocalMachine ? "LM\\" : "CU\\") + std::string(place.sub_key);
        asked.push_back(name);
        const auto it = registry.find(name);
        // An unknown place gives a default RegistryRead, which the search treats as not found
        // rather than as a failure, since all four places are still asked.
        return it == registry.end() ? RegistryRead{} : it->second;
      };
    }
    p.find_on_path = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = on_path.find(std::string(name));
      if (it == on_path.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }
};

// Two absolute Windows paths first, then four bare names.
const std::vector<std::string> kCandidates{R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                                           R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
                                           "google-chrome",
                                           "chrome",
                                           "chromium",
                                           "google-chrome-stable"};
const std::string kAppPaths = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe)";
const std::string kGoogle = R"(SOFTWARE\Google\Chrome)";

RegistryRead value(std::string v) { return {RegistryRead::Kind::Value, std::move(v)}; }

TEST(FindChrome, CandidateOrder) {
  Machine cwd;
  cwd.files = {"chromium"};
  cwd.on_path = {{"google-chrome", "/opt/google/chrome/google-chrome"}};
  Machine two_files;
  two_files.files = {"google-chrome-stable", "chrome"};
  Machine path;
  path.on_path = {{"chromium", "/usr/bin/chromium"}, {"google-chrome-stable", "/usr/bin/gcs"}};
  Machine path_order;
  path_order.on_path = {{"chromium", "/usr/bin/chromium"}, {"google-chrome", "/usr/bin/google-chrome"}};
  Machine not_windows;
  not_windows.files = {R"(D:\Chrome\chrome.exe)"};
  not_windows.registry = {{"LM\\" + kAppPaths, value(R"(D:\Chrome\chrome.exe)")}};
  Machine win;
  win.windows = true;
  win.files = {R"(D:\Chrome\chrome.exe)", R"(E:\chrome.exe)"};
  win.registry = {{"LM\\" + kGoogle, value(R"(E:\chrome.exe)")}, {"CU\\" + kAppPaths, value(R"(D:\Chrome\chrome.exe)")}};
  win.on_path = {{"chrome", R"(C:\Tools\chrome.exe)"}};
  // Each copy of win changes one thing, isolating one rule of the search order.
  Machine listed = win;
  listed.files.insert(kCandidates[1]);
  Machine stale = win;
  stale.files.erase(R"(E:\chrome.exe)");
  Machine failed = win;
  failed.registry["LM\\" + kAppPaths] = {RegistryRead::Kind::Failed, {}};

  struct Case {
    const char* what;
    Machine& machine;
    std::optional<std::string> expected;
  };
  Machine nothing;
  // Taken together the cases give the order: every listed candidate that is a file as given, then
  // the registry places, then the search path in list order. The cwd case shows a plain file
  // beating an earlier name found only on the search path.
  const Case cases[] = {
      {"nothing anywhere", nothing, std::nullopt},
      {"a file in the working directory wins, unchanged", cwd, "chromium"},
      {"the first file of the list", two_files, "chrome"},
      {"the search path gives the full path", path, "/usr/bin/chromium"},
      {"the search path in list order", path_order, "/usr/bin/google-chrome"},
      {"the registry only on Windows", not_windows, std::nullopt},
      {"the first registry place that names a file", win, R"(E:\chrome.exe)"},
      {"a listed file before the registry", listed, kCandidates[1]},
      {"a value naming no file is passed over", stale, R"(D:\Chrome\chrome.exe)"},
      {"a failed read ends the registry search; the search path still counts", failed, R"(C:\Tools\chrome.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_chrome(kCandidates, c.machine.probes()), c.expected) << c.what;
}

TEST(FindChrome, RegistryPlacesInOrderUntilAFailure) {
  Machine m;
  m.windows = true;
  EXPECT_EQ(find_chrome(kCandidates, m.probes()), std::nullopt);
  // Places are read App Paths then the Google key, first under LM and then under CU.
  EXPECT_EQ(m.asked, (std::vector<std::string>{"LM\\" + kAppPaths, "LM\\" + kGoogle, "CU\\" + kAppPaths, "CU\\" + kGoogle}));

  Machine f;
  f.windows = true;
  f.registry["LM\\" + kGoogle] = {RegistryRead::Kind::Failed, {}};
  f.registry["CU\\" + kAppPaths] = value("chrome.exe");
  f.files.insert("chrome.exe");
  // The failure at the second place stops the search even though the CU value names an existing
  // file, and the empty candidate list leaves nothing else to try.
  EXPECT_EQ(find_chrome({}, f.probes()), std::nullopt);
  EXPECT_EQ(f.asked.size(), 2u);
}

TEST(FindChrome, OnlyBareNamesGoToTheSearchPath) {
  for (const char* name : {"chromium", "google-chrome", "chrome.exe"}) EXPECT_TRUE(is_bare_name(name)) << name;
  // A name with a slash, a backslash or a drive colon ("C:chrome.exe"), or an empty one, is not
  // bare.
  for (const char* name : {"", "./chromium", "/usr/bin/chromium", R"(C:\Program Files\chrome.exe)", "C:chrome.exe",
                           "bin/chromium"}) {
    EXPECT_FALSE(is_bare_name(name)) << name;
  }
}

}  // namespace
}  // namespace engine::browser
