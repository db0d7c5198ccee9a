#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "test_support.h"
#include "vesk-unique.h"

namespace unique_test {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOverOnMove) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    vesk::UniqueFd first(raw);
    vesk::UniqueFd second(std::move(first));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from holder's state is what is tested
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    vesk::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndResetClosesTheOldOne) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  vesk::UniqueFd fd(a);
  fd.reset(b);
  EXPECT_FALSE(is_open(a));
  int kept = fd.release();
  EXPECT_EQ(kept, b);
  EXPECT_TRUE(is_open(b));
  close(b);
}

TEST(UniqueFd, CloseGivesTheResultAndHoldsNothingAfterwards) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  vesk::UniqueFd fd(raw);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing closed twice
}

TEST(FnDeleter, ReleasesCLibraryObjects) {
  // Run under ASan/LSan: a leak or a double free here fails the sanitizer run.
  vesk::cjson_ptr tree(cJSON_Parse("{\"a\":[1,2,3]}"));
  ASSERT_NE(tree, nullptr);
  vesk::malloc_ptr<char> text(cJSON_PrintUnformatted(tree.get()));
  EXPECT_STREQ(text.get(), "{\"a\":[1,2,3]}");
  vesk::bio_ptr bio(BIO_new(BIO_s_mem()));
  EXPECT_NE(bio, nullptr);
  vesk::cjson_ptr none;  // an empty holder releases nothing
}

}  // namespace unique_test
