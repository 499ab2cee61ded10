// A stop request and the post of a message: no post starts once a stop is
// requested, and a post under way is still recorded in its row, so that the
// next run does not send the message a second time.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "messages/senders.h"
#include "platform/system.h"
#include "support/sender_fixture.h"

namespace {

using testsupport::SenderFixture;

class SubmitStopTest : public SenderFixture {
protected:
    int QueueReport() {
        db->Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
        return Queue(103, 900, 3, "dest@example.test");
    }
    void Send(int id) {
        auto row = QueueRow(id);
        SendMessageReport(*context, 103, *row);
    }
    // As Send, with a stop requested first; the sender's own reading is made
    // stop-proof so that it gets as far as the post.
    void SendAfterStop(int id) {
        auto row = QueueRow(id);
        VORN::StopProof reading;
        VORN::System.RequestStop();
        SendMessageReport(*context, 103, *row);
    }
};

TEST_F(SubmitStopTest, NothingIsPostedOnceAStopIsRequested) {
    const int id = QueueReport();
    SendAfterStop(id);
    EXPECT_EQ(endpoint->RequestCount(), 0u);
    EXPECT_EQ(Column(id, "status"), "3");
    EXPECT_EQ(Column(id, "dtstatus"), "<NULL>");
}

TEST_F(SubmitStopTest, APostUnderWayIsRecordedDespiteAStop) {
    const int id = QueueReport();
    endpoint->SetReply(R"({"mode":"hang","seconds":2,"id":"m-7"})");
    std::thread stopper([this] {
        if (endpoint->WaitForRequests(1, 10000)) VORN::System.RequestStop();
    });
    Send(id);
    stopper.join();
    ASSERT_TRUE(VORN::System.StopRequested());
    EXPECT_EQ(endpoint->RequestCount(), 1u);
    EXPECT_EQ(Column(id, "status"), "46");
    EXPECT_EQ(Column(id, "msgid"), "m-7");
}

}  // namespace
