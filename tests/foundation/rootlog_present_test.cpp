// SPDX-License-Identifier: MIT
// With an empty, writable "/oxel.log" the first OXEL_Init of a process opens
// it: the banner comes first, then the instance's own lines. Own executable:
// the log is opened once per process, at the first OXEL_Init. The test
// creates the file itself and removes it again; it never touches one that
// was there before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "oxel.h"

namespace {

const char kRootLog[] = "/oxel.log";
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

std::vector<std::string> ReadLines() {
  std::ifstream in(kRootLog);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Removes the file this test created, however the test ends.
struct RemoveAtEnd {
  ~RemoveAtEnd() { ::unlink(kRootLog); }
};

TEST(RootLogPresent, FirstInitOpensTheExistingFile) {
  // O_EXCL: create it only if nobody has one; an existing file is a user's.
  const int fd = ::open(kRootLog, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      GTEST_SKIP() << "/oxel.log exists on this machine; this case does not touch a file it did "
                      "not create";
    GTEST_SKIP() << "this process may not create /oxel.log (" << std::strerror(errno) << ")";
  }
  ::close(fd);
  RemoveAtEnd removeAtEnd;

  testing::internal::CaptureStdout();
  const uint32_t tester = OXEL_Init(0);
  const uint32_t empty = OXEL_Init(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(oxel::TheLog().IsOpen());
  OXEL_Release(empty);
  OXEL_Release(tester);

  const auto lines = ReadLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(kStamp + "================= Logging =================")))
      << lines[0];
  // The second OXEL_Init does not open the file again: one banner only.
  const std::regex create(kStamp + "create instance (0x[0-9a-f]+)");
  const std::regex remove(kStamp + "delete instance (0x[0-9a-f]+)");
  std::smatch c1, c2, d1, d2;
  ASSERT_TRUE(std::regex_match(lines[1], c1, create)) << lines[1];
  ASSERT_TRUE(std::regex_match(lines[2], c2, create)) << lines[2];
  ASSERT_TRUE(std::regex_match(lines[3], d1, remove)) << lines[3];
  ASSERT_TRUE(std::regex_match(lines[4], d2, remove)) << lines[4];
  EXPECT_EQ(d1[1].str(), c2[1].str());
  EXPECT_EQ(d2[1].str(), c1[1].str());
}

} // namespace
