// SPDX-License-Identifier: MIT
// The report of a recorded flash session opened in a real browser: a 1 MiB
// download on the paced CAN FD bus, recorded with --trace, checked (the
// simulated ECU breaks no timing rule) and reported; headless Chromium
// renders the page, and the rendered document must hold the timeline, the
// throughput plot against the bus limit and a table row per exchange.
// Skipped, with the reason, where Debian's chromium is not installed.
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

const char kChromium[] = "/usr/bin/chromium";

// Runs a shell command line; its standard output, or "" when it failed.
std::string Capture(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
    out.append(buffer, n);
  status = pclose(p);
  return out;
}

// Headless, offline and with a profile of its own; as root the sandbox
// cannot start, so it is switched off there only. `timeout` ends a browser
// that hangs.
std::string Browser(const std::string& profile) {
  std::string flags = " --headless --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update"
                      " --disable-sync --hide-scrollbars --user-data-dir=" +
                      profile;
  if (geteuid() == 0)
    flags += " --no-sandbox";
  return std::string("timeout 120 ") + kChromium + flags;
}

// The rendered document without its scripts, whose source names the same
// classes as the elements they draw.
std::string WithoutScripts(std::string dom) {
  for (size_t a; (a = dom.find("<script")) != std::string::npos;) {
    const size_t b = dom.find("</script>", a);
    dom.erase(a, b == std::string::npos ? std::string::npos : b + 9 - a);
  }
  return dom;
}

TEST(ToolReportInBrowser, FlashSessionShowsItsTimelineThroughputAndEveryExchange) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string trace = dir.File("flash.log");
  const std::vector<std::string> bus = {"--fd", "--bitrate", "1000000", "--dbitrate", "5000000"};
  std::vector<std::string> args = bus;
  for (const char* a : {"--trace", trace.c_str(), "download", "--size", "1048576"})
    args.push_back(a);
  const Result rec = RunTool(args);
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;

  // No false violation in the simulated ECU's own session.
  const Result check = RunTool(CheckOfOwnTrace(trace));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("0 timing violations; 0 broken messages"));

  const std::string page = dir.File("report.html");
  args = bus;
  for (const char* a : {"report", trace.c_str(), "-o", page.c_str()})
    args.push_back(a);
  const Result report = RunTool(args);
  ASSERT_EQ(report.status, 0) << report.out << report.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report.out, m, std::regex("report: (\\d+) exchanges")));
  const size_t exchanges = std::stoul(m[1]);
  // 34, 261 TransferData blocks of 4031-byte messages (the longest up to the
  // ECU's 4090 that fills its last 64-byte frame), 37.
  EXPECT_EQ(exchanges, 263u);

  int status = 0;
  const std::string dom = WithoutScripts(Capture(
      Browser(dir.File("profile")) + " --dump-dom file://" + page + " 2>/dev/null", status));
  ASSERT_EQ(status, 0);
  EXPECT_THAT(dom, HasSubstr("data-rendered=\"yes\""));
  // The timeline: a group per exchange, each with its request drawn.
  EXPECT_EQ(Count(dom, "<g class=\"exchange\">"), exchanges);
  EXPECT_EQ(Count(dom, "class=\"ex-request\""), exchanges);
  // The table holds every exchange.
  EXPECT_EQ(Count(dom, "<tr class=\"exchange"), exchanges);
  // The throughput plot of the download, with a point per block, against
  // the bus limit.
  ASSERT_EQ(Count(dom, "<polyline class=\"throughput\""), 1u);
  std::smatch points;
  ASSERT_TRUE(std::regex_search(dom, points, std::regex("data-points=\"(\\d+)\"")));
  EXPECT_EQ(std::stoul(points[1]), 261u);
  EXPECT_EQ(Count(dom, "<line class=\"limit\""), 1u);
  EXPECT_THAT(dom, HasSubstr("7E0/7E8 download: 1048576 bytes in "));

  // And it draws as a picture.
  const std::string shot = dir.File("report.png");
  Capture(Browser(dir.File("profile2")) + " --window-size=1280,1000 --screenshot=" + shot +
              " file://" + page + " 2>/dev/null",
          status);
  EXPECT_EQ(status, 0);
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

// conform's page: the conformance section above the summary, a row per
// case with its verdict, each case's exchanges linked to their rows in the
// table of exchanges.
TEST(ToolReportInBrowser, ConformanceSectionShowsEachCaseAndLinksItsExchanges) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string page = dir.File("conform.html");
  const Result run = RunTool({"conform", "--only", "uds.p2,uds.tester-present", "--ecu-fault",
                              "tp-suppress-refused", "-o", page});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  int status = 0;
  const std::string dom = WithoutScripts(Capture(
      Browser(dir.File("profile")) + " --dump-dom file://" + page + " 2>/dev/null", status));
  ASSERT_EQ(status, 0);
  EXPECT_THAT(dom, HasSubstr("data-rendered=\"yes\""));
  EXPECT_LT(dom.find("<section id=\"conformance\">"), dom.find("<h2>Summary</h2>"));
  EXPECT_THAT(dom, HasSubstr("2 cases on sim (7E0/7E8): 1 passed, 1 failed, 0 not applicable"));
  EXPECT_EQ(Count(dom, "<tr class=\"case\""), 2u);
  EXPECT_THAT(dom, HasSubstr("<tr class=\"case\" id=\"case-uds.p2\"><td class=\"pass\">pass"));
  EXPECT_THAT(dom, HasSubstr("<td class=\"fail\">fail</td><td>uds.tester-present</td>"));
  // Every link leads to a row of the exchanges; uds.p2 asked three times.
  std::smatch m;
  std::string rest = dom;
  size_t links = 0;
  while (std::regex_search(rest, m, std::regex("href=\"#x-(\\d+)\""))) {
    EXPECT_THAT(dom, HasSubstr("id=\"x-" + m[1].str() + "\""));
    ++links;
    rest = m.suffix();
  }
  EXPECT_GE(links, 3u);
}

} // namespace
