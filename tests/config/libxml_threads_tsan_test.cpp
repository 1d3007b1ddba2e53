// Threads that parse and build documents while another destroys documents it
// was handed: run in the ThreadSanitizer build, it must stay silent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "qm_libxml.h"

namespace {

constexpr int kRounds = 10000;

const char* kMessage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<file mark=\"ARKMDHDR\">\n  <header name=\"f.txt\" size=\"1000\" buf_len=\"5242880\"></header>\n</file>\n";

// Wrappers are made on one thread and destroyed on another.
class Bin {
public:
    void Put(QmLibxml* doc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_docs.push_back(doc);
        m_cv.notify_one();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cv.notify_one();
    }
    int DestroyAll() {
        int destroyed = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [&] { return m_closed || !m_docs.empty(); });
            if (m_docs.empty()) return destroyed;
            QmLibxml* doc = m_docs.front();
            m_docs.pop_front();
            lock.unlock();
            delete doc;
            ++destroyed;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<QmLibxml*> m_docs;
    bool m_closed = false;
};

void Worker(int id, Bin& bin, std::atomic<int>& failures) {
    for (int i = 0; i < kRounds; ++i) {
        try {
            QmLibxml parsed(BAD_CAST kMessage, 0);
            xmlNodePtr header = parsed.GetFirstChildren(parsed.GetRoot(), "header");
            if (parsed.GetNumber64Prop(header, "buf_len") != 5242880u) failures++;

            QmLibxml built;
            xmlNodePtr root = built.AddDocRoot("file");
            built.SetTextProp(root, "mark", "ARKMDCRC");
            built.SetNumber64Prop(built.AddChildToNode(root, "header"), "crc32", uint64_t(i));
            std::string text;
            built.SaveString(text);
            if (text.find("crc32=\"" + std::to_string(i) + "\"") == std::string::npos) failures++;

            // A document handed to the destroying thread, parsed from this one's text.
            bin.Put(new QmLibxml(BAD_CAST text.c_str(), 0));
        } catch (const QmErr& e) {
            failures++;
        }
    }
}

}  // namespace

TEST(LibxmlThreads, ParseBuildAndDestroyOnSeveralThreads) {
    init_libxml();  // as every program does in its main thread
    Bin bin;
    std::atomic<int> failures{0};
    int destroyed = 0;
    std::thread destroyer([&] { destroyed = bin.DestroyAll(); });
    std::thread a(Worker, 1, std::ref(bin), std::ref(failures));
    std::thread b(Worker, 2, std::ref(bin), std::ref(failures));
    a.join();
    b.join();
    bin.Close();
    destroyer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(destroyed, 2 * kRounds);
    cleanup_libxml();
}
