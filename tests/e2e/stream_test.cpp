// Streaming through the real db-lib: the events in the order the server sent them, page sizes,
// messages that arrive while a batch still runs, a sink that stops the call, cancel from
// another thread, a connection dropped mid-stream, and the session form.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps every event (and when it came); returns non-zero from event number `stop_at` (1-based)
// on, so a test can stop the call where it wants.
struct Collector {
  std::vector<std::string> events;
  // Runs parallel to `events`: times[i] is when events[i] arrived.
  std::vector<Clock::time_point> times;
  size_t stop_at = 0;
  // Stops at the first "rows" event whatever its number, so a test need not know how many events
  // come before it.
  bool stop_on_rows = false;
  // Set if the sink is called again after it asked to stop; the test checks it afterwards instead
  // of failing inside the callback.
  bool called_after_stop = false;
  bool stopped = false;
  std::atomic<size_t> seen{0};  // for another thread's bounded wait

  // Has the plain function form that the C interface takes, so the collector travels as the
  // context pointer.
  static int32_t sink(void* context, const char* event, size_t length) {
    auto* c = static_cast<Collector*>(context);
    // Counted before the event is stored, so another thread may see it one ahead of events.size().
    // That thread must read only this counter while the call runs, since the vectors are not
    // guarded.
    ++c->seen;
    if (c->stopped) c->called_after_stop = true;
    // Copies by length, so the text need not end in a null and may go away once the sink returns.
    c->events.emplace_back(event, length);
    // Bounded for each collector, because some tests receive tens of thousands of events.
    if (c->events.size() <= 40) answer_dump::keep(c->events.back());  // for the schema check
    c->times.push_back(Clock::now());
    const bool stop = (c->stop_at && c->events.size() >= c->stop_at) ||
                      (c->stop_on_rows && c->events.back().rfind("{\"event\":\"rows\"", 0) == 0);
    if (stop) c->stopped = true;
    return stop ? 1 : 0;
  }
  // The prefix should include the closing quote of the event's name: {"event":"batch" with its
  // quote does not count batch_end events.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

// The answer's "error" text, or "<none>".
std::string root_str_of(const std::string& answer) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  std::string v = "<none>";
  if (d) {
    if (const char* s = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "error"))) v = s;
    yyjson_doc_free(d);
  }
  return v;
}

// Rows per "rows" event, in order.
std::vector<size_t> page_sizes(const Collector& c) {
  std::vector<size_t> out;
  for (const auto& e : c.events) {
    if (e.rfind("{\"event\":\"rows\"", 0) != 0) continue;
    yyjson_doc* d = yyjson_read(e.data(), e.size(), 0);
    // An event that does not parse counts as a page of 0 rows and so breaks the expected list
    // instead of vanishing from it. yyjson_doc_free accepts the null document of that case.
    out.push_back(d ? yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(d), "rows")) : 0);
    yyjson_doc_free(d);
  }
  return out;
}

std::string text_of(const char* type, const char* text, int line, int script_line,
                    int number = 0, int severity = 0, int state = 1) {
  return std::string("{\"event\":\"message\",\"batch\":1,\"type\":\"") + type +
         "\",\"rows_affected\":0,\"line\":" + std::to_string(line) + ",\"number\":" +
         std::to_string(number) + ",\"severity\":" + std::to_string(severity) + ",\"state\":" +
         std::to_string(state) + ",\"text\":\"" + text + "\",\"script_line\":" +
         std::to_string(script_line) + ",\"server\":\"ZELKTEST\",\"procedure\":null}";
}

class StreamTest : public ServerTest {
 protected:
  void SetUp() override {
    Serve();
    const auto id_col = std::vector<zts::Column>{{"id", "int", false}};
    // Prints stand before, between and after the two results, so an event delivered out of turn
    // would show.
    Respond("mixed", {zts::Item::Print("one", 2), result(id_col, {{"1"}}),
                      zts::Item::Print("two", 4), result({{"s", "nvarchar(5)", true}}, {{"x"}, {std::nullopt}}),
                      zts::Item::Print("three", 6)});
    Respond("early", {zts::Item::Print("before the wait"), zts::Item::Delay(milliseconds(2000)),
                      result(id_col, {{"1"}})});
    // The last argument repeats the single row, here 2601 times, without building them all in the
    // test.
    Respond("rows 2601", {result(id_col, {{"7"}}, 2601)});
    Respond("wide rows", {result({{"t", "nvarchar(max)", false}}, {{std::string(2000, 'w')}}, 3000)});
    // A result without rows, followed by a statement that reports 3 affected rows.
    Respond("empty", {result(id_col, {}), zts::Item::RowCount(3)});
    std::vector<zts::Item> many;
    for (int i = 0; i < 10000; ++i) many.push_back(result(id_col, {{std::to_string(i)}}));
    Respond("many results", many);
    // Fifty million rows keep the server sending far longer than the tests need, so a stop or a
    // cancel comes in mid-stream.
    Respond("endless", {result({{"id", "int", false}, {"name", "nvarchar(40)", false}},
                               {{"1", "a row of some length"}}, 50000000)});
    zts::ResultSet drop;
    drop.columns = id_col;
    drop.rows = {{"5"}};
    drop.repeat = 2000;
    // The result would hold 2000 rows, but the server closes the connection after 500.
    Respond("dropped", {zts::Item::DropAfterRows(drop, 500)});
    Respond("SELECT 1 AS one", {result({{"one", "int", false}}, {{"1"}})});
  }

  // The collector is passed as the sink's context and must outlive the call. As in the storage
  // tests, `extra` is raw JSON that begins with a comma.
  std::string Stream(const std::string& sql, Collector* c, const std::string& extra = "") {
    return take(zelk_core_query_stream(Conn(extra).c_str(), nullptr, sql.c_str(), 0,
                                       Collector::sink, c));
  }
};

TEST_F(StreamTest, EventsInTheOrderTheServerSentThem) {
  Collector c;
  const std::string a = Stream("mixed", &c);
  // Each result is complete, with columns, rows and end, before the next message appears, so rows
  // are handed over early rather than held back to fill a page.
  const std::vector<std::string> want = {
      "{\"event\":\"batch\",\"batch\":1,\"start_line\":1}",
      text_of("print", "one", 2, 2),
      "{\"event\":\"columns\",\"batch\":1,\"result\":1,\"columns\":[{\"name\":\"id\",\"type\":"
      "\"int\",\"nullable\":false}]}",
      "{\"event\":\"rows\",\"batch\":1,\"result\":1,\"rows\":[[1]]}",
      "{\"event\":\"result_end\",\"batch\":1,\"result\":1,\"rows\":1,\"truncated\":false}",
      text_of("print", "two", 4, 4),
      "{\"event\":\"columns\",\"batch\":1,\"result\":2,\"columns\":[{\"name\":\"s\",\"type\":"
      "\"nvarchar(5)\",\"nullable\":true}]}",
      "{\"event\":\"rows\",\"batch\":1,\"result\":2,\"rows\":[[\"x\"],[null]]}",
      "{\"event\":\"result_end\",\"batch\":1,\"result\":2,\"rows\":2,\"truncated\":false}",
      text_of("print", "three", 6, 6),
      "{\"event\":\"batch_end\",\"batch\":1,\"ok\":true,\"rows_affected\":0,\"row_counts\":[],\"error\":null}",
  };
  EXPECT_EQ(c.events, want);
  // The three rows are the sum over both results, 1 + 2. The values that vary by run, spid and
  // elapsed_ms, show as 0 after masking.
  EXPECT_EQ(masked(a), "{\"ok\":true,\"spid\":0,\"elapsed_ms\":0,\"batches\":1,\"rows\":3,"
                       "\"error\":null,\"encrypted\":false}");
}

// A message the server flushed before a wait reaches the sink while the batch still waits.
TEST_F(StreamTest, MessageArrivesBeforeTheDelayEnds) {
  Collector c;
  const auto start = Clock::now();
  Stream("early", &c);
  // The six are batch, message, columns, rows, result_end and batch_end, which makes index 1 the
  // print and index 2 the columns used below.
  ASSERT_EQ(c.events.size(), 6u);
  EXPECT_EQ(c.events[1], text_of("print", "before the wait", 1, 1));
  // The server waits 2000 ms, so a print held until the batch ended would come too late for this
  // limit and would leave almost no gap before the columns.
  EXPECT_LT(c.times[1] - start, milliseconds(1500));
  EXPECT_GE(c.times[2] - c.times[1], milliseconds(1000));  // the columns came after the wait
}

TEST_F(StreamTest, PageSizes) {
  Collector c;
  Stream("rows 2601", &c);
  // The first page closes at 100 rows so that something can be shown soon, later ones at 1000, and
  // the last takes the rest: 100 + 1000 + 1000 + 501 = 2601.
  EXPECT_EQ(page_sizes(c), (std::vector<size_t>{100, 1000, 1000, 501}));
  EXPECT_EQ(c.events.back(),
            "{\"event\":\"batch_end\",\"batch\":1,\"ok\":true,\"rows_affected\":0,\"row_counts\":[],\"error\":null}");

  // Rows of about 2 KB: later pages stop near 1 MiB of JSON, well before 1,000 rows.
  Collector wide;
  Stream("wide rows", &wide);
  const auto sizes = page_sizes(wide);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 100u);
  size_t total = 0;
  for (size_t s : sizes) total += s;
  EXPECT_EQ(total, 3000u);
  for (const auto& e : wide.events) {
    // The 4096 bytes allow for the event's own fields and for the row that takes a page over the
    // mark.
    EXPECT_LT(e.size(), size_t(1 << 20) + 4096) << "an event of " << e.size() << " bytes";
  }
  // One row is about 2005 bytes of JSON, so 1,048,576 / 2005 gives some 523 rows a page, below the
  // 600 allowed. The first page, bounded by its row count, and the last, which holds the
  // remainder, are left out.
  for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_LT(sizes[i], 600u) << i;
}

TEST_F(StreamTest, EmptyResultsAndManyResultSets) {
  Collector c;
  Stream("empty", &c);
  // A result without rows still has its columns and its end, but no "rows" event with an empty
  // array. The count of 3 belongs to the batch and not to the result, whose own rows are 0.
  const std::vector<std::string> want = {
      "{\"event\":\"batch\",\"batch\":1,\"start_line\":1}",
      "{\"event\":\"columns\",\"batch\":1,\"result\":1,\"columns\":[{\"name\":\"id\",\"type\":"
      "\"int\",\"nullable\":false}]}",
      "{\"event\":\"result_end\",\"batch\":1,\"result\":1,\"rows\":0,\"truncated\":false}",
      "{\"event\":\"batch_end\",\"batch\":1,\"ok\":true,\"rows_affected\":3,\"row_counts\":[3],\"error\":null}",
  };
  EXPECT_EQ(c.events, want);

  Collector many;
  const std::string a = Stream("many results", &many);
  EXPECT_EQ(many.count("{\"event\":\"columns\""), 10000u);
  EXPECT_EQ(many.count("{\"event\":\"rows\""), 10000u);
  EXPECT_EQ(many.count("{\"event\":\"result_end\""), 10000u);
  // The last event is batch_end, so the one before it must close result 10000; the numbering runs
  // on through the batch without a gap or a restart.
  EXPECT_EQ(many.events[many.events.size() - 2],
            "{\"event\":\"result_end\",\"batch\":1,\"result\":10000,\"rows\":1,\"truncated\":false}");
  EXPECT_EQ(root_int(a, "rows"), 10000);
}

// Cells come out exactly as in zelk_core_query's answer.
TEST_F(StreamTest, CellsAsInTheQueryAnswer) {
  // One row of values and one of nulls for each type. The text holds a non-ASCII letter and double
  // quotes, so escaping is compared as well.
  Respond("typed", {result({{"i", "int", true}, {"d", "decimal(10,2)", true},
                             {"f", "float", true}, {"b", "bit", true}, {"t", "datetime2(3)", true},
                             {"v", "varbinary(4)", true}, {"u", "uniqueidentifier", true},
                             {"n", "nvarchar(10)", true}, {"m", "money", true}},
                            {{"-5", "12.50", "0.1", "1", "2024-01-15 10:30:00.123", "0x01AB",
                              "6F9619FF-8B86-D011-B42D-00C04FC964FF", "caf\xC3\xA9 \"q\"", "3.5000"},
                             {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt}})});
  const std::string q = Query("typed");
  Collector c;
  Stream("typed", &c);
  ASSERT_GE(c.events.size(), 4u);
  const std::string prefix = "{\"event\":\"rows\",\"batch\":1,\"result\":1,\"rows\":";
  // Index 2 is the first "rows" event, after batch and columns; both rows fit on that page.
  ASSERT_EQ(c.events[2].rfind(prefix, 0), 0u) << c.events[2];
  // Takes off the prefix and the event's closing brace, which leaves just the array of rows.
  const std::string rows = c.events[2].substr(prefix.size(), c.events[2].size() - prefix.size() - 1);
  // With the field that follows included in the search, the array must match up to its end and not
  // only as the start of a longer one.
  EXPECT_NE(q.find("\"rows\":" + rows + ",\"truncated\":false"), std::string::npos)
      << rows << "\n" << q;
}

// A value cut to fit is named at its result's end, as the query answer names it, and each
// statement's count (0 included) reaches the batch's end.
TEST_F(StreamTest, CutValuesAndRowCountsAreSaid) {
  const std::string big(70000, 'x');
  // Rows 1 and 3 hold the long text and row 2 a short one, so the count for "doc" must be 2.
  // Columns are numbered from 1, and "bin", where nothing was cut, must not be named.
  Respond("cut", {result({{"id", "int", false}, {"doc", "varchar(max)", true},
                          {"bin", "varbinary(max)", true}},
                         {{"1", big, "0x01"}, {"2", "short", std::nullopt}, {"3", big, std::nullopt}}),
                  zts::Item::RowCount(0), zts::Item::RowCount(2)});
  Collector c;
  Stream("cut", &c);
  // Batch, columns, one page of rows, result_end and batch_end: once cut, the three rows fit into
  // a single page.
  ASSERT_EQ(c.events.size(), 5u);
  EXPECT_EQ(c.events[3],
            "{\"event\":\"result_end\",\"batch\":1,\"result\":1,\"rows\":3,\"truncated\":false,"
            "\"values_cut\":[{\"column\":2,\"name\":\"doc\",\"count\":2}]}");
  EXPECT_EQ(c.events[4], "{\"event\":\"batch_end\",\"batch\":1,\"ok\":true,\"rows_affected\":2,"
                         "\"row_counts\":[0,2],\"error\":null}");
  const std::string q = Query("cut");
  EXPECT_NE(q.find("\"values_cut\":[{\"column\":2,\"name\":\"doc\",\"count\":2}]"),
            std::string::npos);
}

// Messages handed over need no keeping: a stream's later PRINTs are never lost to its
// earlier ones, however many there are.
TEST_F(StreamTest, EveryMessageOfALongStream) {
  std::vector<zts::Item> prints;
  for (int i = 1; i <= 700; ++i) prints.push_back(zts::Item::Print("p" + std::to_string(i)));
  Respond("chatty", prints);
  Collector c;
  const std::string a = Stream("chatty", &c);
  EXPECT_EQ(c.count("{\"event\":\"message\""), 700u);
  // The last print directly before batch_end shows that none was left to arrive late.
  EXPECT_NE(c.events[c.events.size() - 2].find("\"text\":\"p700\""), std::string::npos);
  EXPECT_EQ(root_str_of(a), "<none>");
}

// A sink that stops: not called again, the server told to stop, the call over at once.
TEST_F(StreamTest, SinkStopsTheCall) {
  Collector c;
  c.stop_on_rows = true;
  const std::string a = Stream("endless", &c);
  EXPECT_FALSE(c.called_after_stop);
  // Only the first page of 100 was delivered, so no further page was pushed out after the stop.
  EXPECT_EQ(page_sizes(c), std::vector<size_t>{100});
  EXPECT_EQ(root_str_of(a), "stopped by the host");
  EXPECT_TRUE(a.find("\"ok\":false") != std::string::npos) << a;
  EXPECT_LT(root_int(a, "elapsed_ms"), 5000) << a;
  // An attention is the TDS signal that cancels a running batch; exactly one must have been sent.
  EXPECT_EQ(Journal().back().attentions, 1);
  // The journal is read again only after the server has seen the connection close; before that, a
  // later batch could still be on its way.
  ASSERT_TRUE(server_->WaitForClosed(1, milliseconds(3000)));
  // The stopped session was not checked for transactions: it ended with the call.
  EXPECT_EQ(Journal().back().batches.back(), "endless");
}

TEST_F(StreamTest, CancelFromAnotherThread) {
  Collector c;
  auto f = std::async(std::launch::async,
                      [&] { return Stream("endless", &c, ",\"request_id\":\"stream-1\""); });
  // Rows are streaming when the cancel comes.
  for (int i = 0; i < 2000 && c.seen.load() < 4; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(c.seen.load(), 4u);
  EXPECT_EQ(take(zelk_core_cancel("stream-1")), "{\"ok\":true,\"found\":true,\"error\":null}");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string a = f.get();
  EXPECT_EQ(root_str_of(a), "cancelled by request");
  ASSERT_GE(c.events.size(), 2u);
  // The events may be read now because the worker has finished. A cancel appears twice in the
  // stream, as a message and then as the error of batch_end, and a third time in the answer.
  EXPECT_EQ(c.events.back(), "{\"event\":\"batch_end\",\"batch\":1,\"ok\":false,"
                             "\"rows_affected\":0,\"row_counts\":[],\"error\":\"cancelled by request\"}");
  EXPECT_NE(c.events[c.events.size() - 2].find("\"text\":\"cancelled by request\""),
            std::string::npos);
}

TEST_F(StreamTest, DroppedConnectionMidStream) {
  Collector c;
  const std::string a = Stream("dropped", &c);
  EXPECT_TRUE(a.find("\"ok\":false") != std::string::npos) << a;
  // How many rows were read before the drop is left open; it must only be fewer than the full
  // 2000.
  EXPECT_LT(root_int(a, "rows"), 2000);
  ASSERT_GE(c.events.size(), 3u);
  // The broken result still gets its result_end, marked truncated, so a host can tell a partial
  // result from a complete one.
  EXPECT_NE(c.events[c.events.size() - 2].find("\"truncated\":true}"), std::string::npos)
      << c.events[c.events.size() - 2];
  EXPECT_EQ(c.events.back().rfind("{\"event\":\"batch_end\",\"batch\":1,\"ok\":false,", 0), 0u)
      << c.events.back();
  EXPECT_EQ(c.events.back().find("\"error\":null"), std::string::npos);
}

// An error above severity 10 from a later statement fails its batch, as in the query.
TEST_F(StreamTest, ErrorOfALaterStatementFailsTheBatch) {
  Respond("later error", {result({{"id", "int", false}}, {{"1"}}),
                          zts::Item::Error(547, 16, 0, "The INSERT statement conflicted.", 2)});
  Collector c;
  const std::string a = Stream("later error", &c);
  ASSERT_GE(c.events.size(), 2u);
  // The rows had already gone out when the error came, so the failure can only be told at the
  // batch's end. The message event before it carries the number, and the answer repeats the same
  // text.
  EXPECT_EQ(c.events.back(),
            "{\"event\":\"batch_end\",\"batch\":1,\"ok\":false,\"rows_affected\":0,\"row_counts\":[],\"error\":"
            "\"The INSERT statement conflicted. (msg 547, severity 16, state 0, line 2)\"}");
  EXPECT_NE(c.events[c.events.size() - 2].find("\"number\":547"), std::string::npos);
  EXPECT_EQ(root_str_of(a), "The INSERT statement conflicted. (msg 547, severity 16, state 0, line 2)");
}

TEST_F(StreamTest, BatchesLeftOpenTransactionsAndRefusals) {
  Collector c;
  const std::string a = Stream("SELECT 1 AS one\nGO 2\nBEGIN TRAN", &c);
  EXPECT_EQ(c.count("{\"event\":\"batch\""), 3u);
  EXPECT_EQ(c.events[0], "{\"event\":\"batch\",\"batch\":1,\"start_line\":1,\"repeat\":1}");
  EXPECT_EQ(c.events[4], "{\"event\":\"batch_end\",\"batch\":1,\"ok\":true,\"rows_affected\":0,"
                         "\"row_counts\":[],\"error\":null}");
  EXPECT_EQ(c.events[5], "{\"event\":\"batch\",\"batch\":2,\"start_line\":1,\"repeat\":2}");
  EXPECT_EQ(c.events[10], "{\"event\":\"batch\",\"batch\":3,\"start_line\":3}");
  EXPECT_EQ(root_str_of(a), "the script left 1 open transaction(s); they were rolled back when "
                            "its session closed");
  EXPECT_EQ(root_int(a, "batches"), 3);
  EXPECT_EQ(take(zelk_core_query_stream(Conn().c_str(), nullptr, "x", 0, nullptr, nullptr)),
            envelope("missing required parameter: sink"));
  // No session "w0" exists, yet the missing sink is reported: it is judged first. The next call
  // passes a sink and so gets as far as the session.
  EXPECT_EQ(take(zelk_core_session_stream("w0", "x", 0, nullptr, nullptr)),
            envelope("missing required parameter: sink"));
  EXPECT_EQ(take(zelk_core_session_stream("w0", "x", 0, Collector::sink, &c)),
            envelope("no such session"));
}

// The session form: a stop leaves the session usable, and the answer tells its state.
TEST_F(StreamTest, SessionStreamSurvivesAStop) {
  const std::string opened = take(zelk_core_session_open(Conn().c_str(), nullptr));
  yyjson_doc* d = yyjson_read(opened.data(), opened.size(), 0);
  ASSERT_NE(d, nullptr);
  // The id is copied into a string because the parsed document that holds it is freed on the next
  // line.
  const std::string id = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "session"));
  yyjson_doc_free(d);

  Collector c;
  c.stop_on_rows = true;
  // The transaction opens in a batch of its own before the stop. The answer must still count it as
  // open, which shows that the stop ended the running batch and rolled nothing back.
  std::string a = take(zelk_core_session_stream(id.c_str(), "BEGIN TRAN\nGO\nendless", 0,
                                                Collector::sink, &c));
  EXPECT_EQ(root_str_of(a), "stopped by the host");
  EXPECT_NE(a.find(",\"session\":\"" + id + "\",\"database\":\"master\",\"open_transactions\":1,"
                    "\"encrypted\":false}"),
            std::string::npos)
      << a;
  Collector next;
  // Runs in the same session with a new collector; leftovers of the stopped stream would show up
  // as a wrong page or an error.
  a = take(zelk_core_session_stream(id.c_str(), "SELECT 1 AS one", 0, Collector::sink, &next));
  EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
  EXPECT_EQ(page_sizes(next), std::vector<size_t>{1});
  // The transaction stayed open through both calls, and closing the session is what rolls it back.
  EXPECT_EQ(take(zelk_core_session_close(id.c_str())),
            "{\"ok\":true,\"rolled_back\":1,\"error\":null}");
}

}  // namespace
