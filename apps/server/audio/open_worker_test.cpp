#include "server/audio/open_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/audio/testing/no_thread.hpp"
#include "server/audio/testing/slow_open.hpp"

namespace server::audio {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using testing::SlowOpen;

std::shared_ptr<Out> new_out() { return std::make_shared<Out>(std::make_shared<Volume>(100)); }

TEST(AudioOpenWorker, OpensOnAThreadOfItsOwnAndHandsTheResultOverOnce) {
  SlowOpen slow("Speakers (2 ch, 48000 Hz)");
  OpenWorker worker(slow.opener());
  const auto out = new_out();
  worker.open(out);
  ASSERT_TRUE(slow.wait_started());
  EXPECT_NE(slow.opened_on(), std::this_thread::get_id());
  EXPECT_TRUE(worker.busy());
  EXPECT_FALSE(worker.take());
  worker.open(out);  // one open at a time
  slow.release();

  std::optional<OpenWorker::Result> opened;
  ASSERT_TRUE(eventually([&] { return (opened = worker.take()).has_value(); }));
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->label, "Speakers (2 ch, 48000 Hz)");
  EXPECT_FALSE(worker.take());
  EXPECT_FALSE(worker.busy());
  EXPECT_EQ(slow.started(), 1);
  EXPECT_FALSE(slow.gave_up());

  // Stopping a device waits for SDL's thread too: that goes to the worker.
  worker.close(std::move((*opened)->stream));
  ASSERT_TRUE(eventually([&] { return slow.closed_on().has_value(); }));
  EXPECT_EQ(slow.closed_on(), slow.opened_on());
}

// A stream to close, and then an open: the lost device goes first.
TEST(AudioOpenWorker, ClosesBeforeItOpens) {
  struct Recorded final : Output {
    std::shared_ptr<std::vector<std::string>> steps;
    explicit Recorded(std::shared_ptr<std::vector<std::string>> s) : steps(std::move(s)) {}
    ~Recorded() override { steps->push_back("closed"); }
    bool lost() const override { return true; }
  };
  auto steps = std::make_shared<std::vector<std::string>>();
  OpenWorker worker([steps](std::shared_ptr<Out>) -> OpenWorker::Result {
    steps->push_back("opened");
    return Opened{std::make_unique<Recorded>(steps), "Speakers (2 ch, 48000 Hz)"};
  });
  worker.close(std::make_unique<Recorded>(steps));
  worker.open(new_out());
  std::optional<OpenWorker::Result> opened;
  ASSERT_TRUE(eventually([&] { return (opened = worker.take()).has_value(); }));
  EXPECT_THAT(*steps, ElementsAre("closed", "opened"));
}

// The player goes while the device is still opening: the worker's end waits
// for that open, and the stream nobody will take is closed on the worker.
TEST(AudioOpenWorker, ItsEndWaitsForTheOpenAndClosesWhatNobodyTook) {
  SlowOpen slow("Speakers (2 ch, 48000 Hz)");
  auto worker = std::make_unique<OpenWorker>(slow.opener());
  worker->open(new_out());
  ASSERT_TRUE(slow.wait_started());
  std::thread late([&] { slow.release(); });
  worker.reset();
  late.join();
  EXPECT_FALSE(slow.gave_up());
  EXPECT_EQ(slow.closed_on(), slow.opened_on());
  EXPECT_NE(slow.opened_on(), std::this_thread::get_id());
}

TEST(AudioOpenWorker, WithoutAThreadTheCallerDoesTheWork) {
  SlowOpen slow("Speakers (2 ch, 48000 Hz)");
  slow.release();
  OpenWorker worker(slow.opener(), testing::no_thread());
  worker.open(new_out());
  auto opened = worker.take();
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(slow.opened_on(), std::this_thread::get_id());
  worker.close(std::move((*opened)->stream));
  EXPECT_EQ(slow.closed_on(), std::this_thread::get_id());
}

}  // namespace
}  // namespace server::audio
