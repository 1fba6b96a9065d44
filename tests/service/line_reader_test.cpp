// The local interface's framing and the client's exchange alone, against byte
// streams of the test's making: lines split across reads or sharing one, the limit
// of a line to the byte, a peer that ends without a newline, and every way an
// exchange ends.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client_exchange.hpp"
#include "line_reader.hpp"
#include "quarneld/protocol.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
using Take = LineReader::Take;

// Each row gets a fresh LineReader, which is emptied after every read and once more after the end
// of input if the row has one. The row then checks both the lines collected and the Take that
// stopped the last round.
TEST(LocalInterfaceLineReader, CutsAStreamIntoLines) {
  const struct {
    const char* name;
    // The two calls differ on the same bytes: take() hands out a blank line as "", while
    // take_request() skips it and drops a CR that stands right before the newline or the end.
    bool requests;  // take_request(), not take()
    // Counts the bytes before the newline, a CR included. With 4, "abcd\n" fits, but "abcd\r\n"
    // has five bytes ahead of its newline and is too long.
    std::size_t max_line;
    std::vector<std::string> reads;
    // Decides what an unfinished rest is: "a\nbc" gives only "a" while more may come, but "a" and
    // "bc" once the input has ended.
    bool ended;  // the peer sent all after the reads
    std::vector<std::string> lines;
    Take last;
  } cases[] = {
      {"a line split across reads", false, 8, {"ab", "c\nd", "e\n"}, false, {"abc", "de"}, Take::more},
      {"several lines in one read", false, 8, {"a\nb\n\nc\n"}, false, {"a", "b", "", "c"}, Take::more},
      {"a line still coming", false, 8, {"a\nbc"}, false, {"a"}, Take::more},
      {"exactly max_line", false, 4, {"abcd\n"}, false, {"abcd"}, Take::more},
      {"max_line, its newline still coming", false, 4, {"abcd"}, false, {}, Take::more},
      {"one byte over", false, 4, {"abcde\n"}, false, {}, Take::too_long},
      {"one byte over, no newline yet", false, 4, {"ab", "cde"}, false, {}, Take::too_long},
      {"the lines before a long one are taken", false, 4, {"ab\nabcde\ncd\n"}, false, {"ab"}, Take::too_long},
      {"the rest at the end is the last line", false, 8, {"a\nbc"}, true, {"a", "bc"}, Take::more},
      {"nothing left at the end", false, 8, {"a\n"}, true, {"a"}, Take::more},
      {"over the limit at the end", false, 4, {"abcde"}, true, {}, Take::too_long},
      {"CR LF ends a request", true, 8, {"ab\r", "\ncd\r\n"}, false, {"ab", "cd"}, Take::more},
      {"blank requests are skipped", true, 8, {"\n\r\nab\n\n"}, false, {"ab"}, Take::more},
      {"the limit counts the CR", true, 4, {"abcd\r\n"}, false, {}, Take::too_long},
      {"a CR inside stays", true, 8, {"a\rb\n"}, false, {"a\rb"}, Take::more},
      {"a last request with its CR", true, 8, {"ab\r"}, true, {"ab"}, Take::more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(c.max_line);
    std::vector<std::string> lines;
    std::string line;
    Take taken = Take::more;
    // Leaves in taken the first result that is not a line, which the checks below depend on.
    const auto take_all = [&] {
      while ((taken = c.requests ? reader.take_request(line) : reader.take(line)) == Take::line) {
        lines.push_back(line);
      }
    };
    for (const std::string& read : c.reads) {
      reader.append(read);
      take_all();
      if (taken == Take::too_long) break;
    }
    // After too_long another round would overwrite the result under test, so the end is not
    // signalled. "abcde" with a limit of 4 already stops at its read.
    if (c.ended && taken != Take::too_long) {
      reader.end_of_input();
      take_all();
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(taken, c.last);
  }
}

// A connection whose other end is a script: what each read brings, and how reads end
// once the script is done.
class ScriptedTransport : public ClientTransport {
 public:
  // write is the result of every write, reads are handed out one per call, and after answers every
  // read beyond them.
  struct Script {
    Outcome write = Outcome::done;
    std::vector<std::string> reads;
    Outcome after = Outcome::timed_out;
  };
  // written and closed are the test's own variables, because exchange() may destroy the transport
  // before the test looks at them. They must outlive it, as the destructor still writes to closed.
  ScriptedTransport(Script script, std::string& written, bool& closed)
      : script_(std::move(script)), written_(written), closed_(closed) {}
  ~ScriptedTransport() override { closed_ = true; }

  // The deadline is ignored and a timeout is just a scripted outcome, so rows about 5 s or 40 s
  // take no real time. A write that does not succeed records nothing.
  Outcome write_all(std::string_view bytes, Deadline) override {
    if (script_.write == Outcome::done) written_.append(bytes);
    return script_.write;
  }
  Read read_some(char* buffer, std::size_t size, Deadline) override {
    if (next_ == script_.reads.size()) return {script_.after, 0};
    const std::string& read = script_.reads[next_++];
    // copy() stops at size, yet the full length is returned below, so a piece larger than the
    // buffer would report bytes that were never copied.
    EXPECT_LE(read.size(), size);
    read.copy(buffer, size);
    return {Outcome::done, read.size()};
  }

 private:
  Script script_;
  std::size_t next_ = 0;
  std::string& written_;
  bool& closed_;
};

using Outcome = ClientTransport::Outcome;

TEST(LocalInterfaceExchange, AnswersComeInPiecesOrTogether) {
  std::string written;
  bool closed = false;
  std::unique_ptr<ClientTransport> transport = std::make_unique<ScriptedTransport>(
      ScriptedTransport::Script{Outcome::done, {"{\"ok\":", "true}\n{\"ok\":true,", "\"n\":2}\n"}, Outcome::failed},
      written, closed);
  // One reader serves both exchanges. The second read ends the first answer and begins the next,
  // and that beginning has to survive in the reader until the second call.
  LineReader answers(kMaxAnswer);
  EXPECT_EQ(exchange(transport, answers, {{"op", "status"}}), (json{{"ok", true}}));
  EXPECT_EQ(exchange(transport, answers, {{"op", "events"}}), (json{{"ok", true}, {"n", 2}}));
  // Both requests went out whole, in order, with nothing else between them.
  EXPECT_EQ(written, protocol::encode({{"op", "status"}}) + protocol::encode({{"op", "events"}}));
  EXPECT_FALSE(closed);
}

// How an exchange ends when no good answer comes, and whether the connection goes
// on after it.
TEST(LocalInterfaceExchange, SaysWhyThereIsNoAnswer) {
  const struct {
    const char* name;
    ScriptedTransport::Script script;
    std::size_t max_answer;
    const char* op;
    // The script ignores deadlines, so the message is what shows the limit chosen for the op: 5 s
    // for status, 40 s for reload.
    std::string error;  // empty: answered
    // In these rows the connection survives whenever a complete line arrived, even one that is not
    // a JSON object or that followed a failed write. It is dropped when no complete line came or
    // the line was too long.
    bool closed;
  } cases[] = {
      {"no answer in time", {Outcome::done, {}, Outcome::timed_out}, kMaxAnswer, "status",
       "quarneld did not answer within 5 s", true},
      {"no answer to a reload in time", {Outcome::done, {"{\"ok\""}, Outcome::timed_out}, kMaxAnswer, "reload",
       "quarneld did not answer within 40 s", true},
      {"the request not taken in time", {Outcome::timed_out, {}, Outcome::failed}, kMaxAnswer, "status",
       "quarneld did not answer within 5 s", true},
      {"closed before the answer", {Outcome::done, {"{\"ok\":tr"}, Outcome::failed}, kMaxAnswer, "status",
       "quarneld closed the connection without answering", true},
      {"the request refused, an answer waiting", {Outcome::failed, {"{\"ok\":false}\n"}, Outcome::failed},
       kMaxAnswer, "status", "", false},
      {"the request refused, nothing waiting", {Outcome::failed, {}, Outcome::timed_out}, kMaxAnswer, "status",
       "quarneld closed the connection without answering", true},
      {"an answer too long", {Outcome::done, {"{\"ok\":true,\"pad\":\"", "xx"}, Outcome::timed_out}, 16, "status",
       "quarneld's answer is longer than 16 bytes", true},
      {"an answer that is no JSON", {Outcome::done, {"ok\n"}, Outcome::timed_out}, kMaxAnswer, "status",
       "quarneld's answer is not JSON", false},
      {"an answer that is no object", {Outcome::done, {"[1]\n"}, Outcome::timed_out}, kMaxAnswer, "status",
       "quarneld's answer is not a JSON object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    bool closed = false;
    std::unique_ptr<ClientTransport> transport = std::make_unique<ScriptedTransport>(c.script, written, closed);
    LineReader answers(c.max_answer);
    try {
      const json answer = exchange(transport, answers, {{"op", c.op}});
      // Reached only if exchange() returned, so a row that expects an error fails here and prints
      // the answer it got.
      EXPECT_EQ(c.error, "") << answer;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Checked while transport is still in scope, so a true value can only come from exchange()
    // letting the connection go, not from the end of the loop body.
    EXPECT_EQ(closed, c.closed);
    if (c.closed) {
      try {
        // The same transport pointer is used again: once dropped, it must give a clear error of
        // its own and not repeat the first one.
        exchange(transport, answers, {{"op", "status"}});
        ADD_FAILURE() << "a request on a closed connection";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the connection to quarneld is closed");
      }
    }
  }
}

}  // namespace
}  // namespace quarneld
