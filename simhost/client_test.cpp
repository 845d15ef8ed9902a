#include "simhost/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "host/picture.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "simhost/layout.h"
#include "simhost/testing/read_only.h"

namespace nelvik::simhost {
namespace {

namespace fs = std::filesystem;
using win::ComPtr;
using win::HRESULT;
using win::Variant;

// One listener for every event the client raises; each handler is optional.
// Each watched source holds a sink that holds the listener.
class Listener : public win::ComObject<win::IUnknown>,
                 public host::InspectorsEvents,
                 public host::InspectorEvents,
                 public host::ItemEvents,
                 public host::CommandBarButtonEvents {
 public:
  // The pointer is borrowed for the length of the call; a handler that keeps the object must take
  // a reference of its own.
  std::function<HRESULT(host::_Inspector*)> on_new_inspector;
  std::function<HRESULT()> on_close;
  // Cancelling and failing are separate: a handler cancels by writing VARIANT_TRUE through the
  // pointer and still returns S_OK, while a failing HRESULT reports an error.
  std::function<HRESULT(win::VARIANT_BOOL*)> on_send;
  std::function<HRESULT(host::_CommandBarButton*, win::VARIANT_BOOL*)> on_click;
  // Counts events of every kind together, with or without a handler, so a listener on several
  // sources needs its expected total worked out across all of them.
  int calls = 0;
  // Listeners constructed and not yet destroyed in the whole process; the shutdown test uses it to
  // see that a reference cycle was really broken.
  static inline int alive = 0;

  Listener() { ++alive; }
  ~Listener() override { --alive; }

  // The client hands its objects over as IDispatch; its own vtables are
  // asked for here, as only a test of this client can.
  HRESULT NewInspector(win::IDispatch* i) override {
    // The temporary that QueryAs returns lives until the end of the full expression, so the raw
    // pointer stays valid while the handler runs.
    return Run(on_new_inspector, win::QueryAs<host::_Inspector>(i).get());
  }
  HRESULT Close() override { return Run(on_close); }
  HRESULT Send(win::VARIANT_BOOL* cancel) override { return Run(on_send, cancel); }
  HRESULT Click(win::IDispatch* b, win::VARIANT_BOOL* cancel) override {
    return Run(on_click, win::QueryAs<host::_CommandBarButton>(b).get(), cancel);
  }

  // Listens to `source` for `Events`.
  template <class Events>
  void Watch(win::IUnknown* source) {
    // The listener is passed twice: once as the target of the events and once as a counted
    // reference, so that it lives as long as the sink does.
    auto sink = win::MakeCom<win::EventSink<Events>>(this, ComPtr<win::IUnknown>(this));
    // The cookie is dropped on return, so a listener cannot be detached on its own; the connection
    // lasts until the source lets go of its sinks.
    win::DWORD cookie = 0;
    // In a helper ASSERT_EQ returns from the helper alone: the test is marked failed but carries
    // on after Watch.
    ASSERT_EQ(win::Advise(source, Events::iid, static_cast<win::IDispatch*>(sink.get()), &cookie),
              win::S_OK);
  }

 private:
  // Counts first and calls second, so an event whose handler fails is counted too. An empty
  // std::function tests false, and the event is then answered with S_OK.
  template <class F, class... A>
  HRESULT Run(F& f, A... a) {
    ++calls;
    return f ? f(a...) : win::S_OK;
  }
};

// A listener's failure as it reaches the client: the error's HRESULT.
HRESULT Fail(int32_t number, const char16_t* text) {
  // An HRESULT has no room for text, so the description travels as error info beside it; the
  // cancelled-or-failed test reads both 75 and "disk full" back from the SendResult.
  return win::SetErrorInfoFrom(RuntimeError(number, text));
}

// Gives the number of the RuntimeError that f throws, or 0 when f returns normally, so expecting 0
// means expecting success. Exceptions of other types pass through and fail the test.
int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream closes on return, so the client can open the file
// straight afterwards.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The paths handed to the by-name calls are in Windows form, while the tests work with native
// ones; the conversion goes through UTF-8.
Text WinPath(const fs::path& p) {
  return FromUtf8(win::ToWindowsPath(p.string()));
}

// GoogleTest builds a new fixture for each test, so boxes_ starts out empty. A Client local to a
// test body is destroyed before TearDown removes the folder it works in.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart,
    // as in simhost-test-4242-FaultSwitches.
    dir_ = fs::temp_directory_path() /
           ("simhost-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a folder under a reused process id; a toolbar layout found
    // in it would bring unexpected buttons into the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Every call names the same profile folder, so a second Client built from it finds the toolbars
  // and the outbox of the first.
  ClientOptions Options() const {
    ClientOptions o;
    o.profile_dir = (dir_ / "profile").string();
    return o;
  }
  // One recipient has a display name and the other is a bare address, separated by a semicolon;
  // the delivery test relies on both forms when it checks the To header.
  static MailSpec Mail(std::vector<AttachmentData> attachments) {
    MailSpec m;
    m.to = u"Ann <ann@example.org>; bob@example.org";
    m.subject = u"Report";
    m.body = u"See attached.";
    m.attachments = std::move(attachments);
    return m;
  }
  fs::path dir_;
  win::RecordingMessageBoxes boxes_;
};

// ---- Items and attachments, reached by name as the add-in does ---------------

TEST_F(ClientTest, AttachmentsByName) {
  Client client(Options());
  auto item = client.NewMailItem(Mail({{u"a.doc", "AAAA"}, {u"b.zip", "BB"}, {u"c.txt", "C"}}));
  // The lower-case name is deliberate: members are found whatever their case, and the other tests
  // ask for "Class".
  EXPECT_EQ(GetProperty(item.get(), u"class").ToI4(), host::olMail);
  Variant atts = GetProperty(item.get(), u"Attachments");
  // Looks the attachment up afresh on each call, so at(1) follows the renumbering after a Delete
  // instead of holding on to the old object. Indexes start at 1.
  auto at = [&](int n) {
    return CallMethod(atts.ToDispatch().get(), u"Item", {Variant(n)}).ToDispatch();
  };
  EXPECT_EQ(GetProperty(atts.ToDispatch().get(), u"Count").ToI4(), 3);
  EXPECT_EQ(GetProperty(at(2).get(), u"FileName").ToText(), u"b.zip");

  // SaveAsFile writes the whole content over whatever was there.
  fs::path saved = dir_ / "saved.doc";
  // The old content is longer than the four bytes saved over it, so a save that did not truncate
  // would leave a tail and fail the comparison.
  WriteFile(saved, "a much longer old content");
  CallMethod(at(1).get(), u"SaveAsFile", {Variant(WinPath(saved))});
  EXPECT_EQ(ReadFile(saved), "AAAA");

  // Delete renumbers: the later attachments move down by one.
  CallMethod(at(1).get(), u"Delete");
  EXPECT_EQ(GetProperty(atts.ToDispatch().get(), u"Count").ToI4(), 2);
  EXPECT_EQ(GetProperty(at(1).get(), u"FileName").ToText(), u"b.zip");

  // Add(path, 1) copies the file in as the new last attachment, named after it.
  fs::path added = dir_ / "b.zip";
  // The length is spelled out because the content has a zero byte at index 4; built from the bare
  // literal, the string would stop after four bytes instead of six.
  WriteFile(added, std::string("PK\x03\x04\0\xff", 6));
  Variant a = CallMethod(atts.ToDispatch().get(), u"Add", {Variant(WinPath(added)), Variant(1)});
  // Removing the source before the contents are compared shows that Add had already taken the
  // bytes.
  fs::remove(added);
  EXPECT_EQ(GetProperty(a.ToDispatch().get(), u"FileName").ToText(), u"b.zip");
  // Two attachments may share a name: the old b.zip and the added one both stay, each with its own
  // bytes.
  EXPECT_EQ(
      Client::AttachmentsOf(item.get()),
      (std::vector<AttachmentData>{
          {u"b.zip", "BB"}, {u"c.txt", "C"}, {u"b.zip", std::string("PK\x03\x04\0\xff", 6)}}));
}

// A large attachment is never read into memory: it is held open as it is,
// or (when no more files can be held) copied into the client's store. Either
// way the caller may delete the file at once, and it is saved back whole;
// a store copy goes with its attachment, and the store with the client.
TEST_F(ClientTest, LargeAttachmentsAreHeldOrKeptInTheStoreNotInMemory) {
  fs::create_directories(dir_ / "tmp");
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  std::string big(3u << 20, 'x');
  big[12345] = 'y';
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "in the store");
    WriteFile(dir_ / "big.bin", big);
    {
      Client client(Options());
      client.faults().no_held_files = !held;
      auto item = client.NewMailItem();
      Variant atts = GetProperty(item.get(), u"Attachments");
      CallMethod(atts.ToDispatch().get(), u"Add",
                 {Variant(WinPath(dir_ / "big.bin")), Variant(int32_t{1})});
      fs::remove(dir_ / "big.bin");  // the caller may delete it at once
      std::vector<AttachmentData> list = Client::AttachmentsOf(item.get());
      ASSERT_EQ(list.size(), 1u);
      EXPECT_TRUE(list[0].bytes.empty());
      EXPECT_EQ(list[0].size(), big.size());
      EXPECT_EQ(list[0].held != nullptr, held);
      if (held)
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "no copy";
      else
        ASSERT_EQ(fs::path(list[0].file).parent_path().parent_path(), dir_ / "tmp");

      Variant first = CallMethod(atts.ToDispatch().get(), u"Item", {Variant(int32_t{1})});
      WriteFile(dir_ / "saved.bin", std::string(big.size() + 4096, 'o'));  // saved over, longer
      CallMethod(first.ToDispatch().get(), u"SaveAsFile", {Variant(WinPath(dir_ / "saved.bin"))});
      EXPECT_EQ(ReadFile(dir_ / "saved.bin"), big);
      CallMethod(first.ToDispatch().get(), u"Delete");
      first = Variant();
      if (!held) {
        EXPECT_FALSE(fs::exists(list[0].file));
        CallMethod(atts.ToDispatch().get(), u"Add",
                   {Variant(WinPath(dir_ / "saved.bin")), Variant(int32_t{1})});
        EXPECT_FALSE(fs::is_empty(dir_ / "tmp"));
      }
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
  ::unsetenv("TMPDIR");
}

TEST_F(ClientTest, AttachmentErrors) {
  Client client(Options());
  auto item = client.NewMailItem(Mail({{u"a.doc", "A"}}));
  auto atts = GetProperty(item.get(), u"Attachments").ToDispatch();
  auto first = CallMethod(atts.get(), u"Item", {Variant(1)}).ToDispatch();
  // The rows share one item and have to fail without changing it: index 2 is past the end only
  // while Count stays 1. The calls capture by reference and run later, in the loop below.
  struct Case {
    const char* what;
    std::function<void()> call;
    int error;
  } cases[] = {
      {"index 0", [&] { CallMethod(atts.get(), u"Item", {Variant(0)}); }, 9},
      {"index past the end", [&] { CallMethod(atts.get(), u"Item", {Variant(2)}); }, 9},
      {"missing file",
       [&] {
         CallMethod(atts.get(), u"Add", {Variant(WinPath(dir_ / "none.txt")), Variant(1)});
       },
       53},
      {"a folder",
       [&] {
         CallMethod(atts.get(), u"Add", {Variant(WinPath(dir_)), Variant(1)});
       },
       53},
      {"not by value",
       [&] {
         // The path is the same folder that gives 53 in the row above. With type 5 the answer is
         // 5, so the type is judged ahead of the file.
         CallMethod(atts.get(), u"Add", {Variant(WinPath(dir_)), Variant(5)});
       },
       5},
      {"save into a missing folder",
       [&] { CallMethod(first.get(), u"SaveAsFile", {Variant(WinPath(dir_ / "no" / "a"))}); }, 75},
      {"unknown member", [&] { GetProperty(atts.get(), u"Size"); }, 438},
      {"an item member it lacks", [&] { GetProperty(item.get(), u"Recipients"); }, 438},
  };
  for (auto& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error) << c.what;
  // A deleted attachment is no longer part of the item: deleting it again fails.
  CallMethod(first.get(), u"Delete");
  EXPECT_NE(ErrorOf([&] { CallMethod(first.get(), u"Delete"); }), 0);
  EXPECT_EQ(GetProperty(atts.get(), u"Count").ToI4(), 0);
}

// The counters give the number of calls that still succeed: 1 lets one save through, 0 fails the
// next Add at once, and -1 lifts the limit. They act on objects handed out before the switch was
// set, as atts and first were.
TEST_F(ClientTest, FaultSwitches) {
  Client client(Options());
  auto item = client.NewMailItem(Mail({{u"a.doc", "A"}}));
  auto atts = GetProperty(item.get(), u"Attachments").ToDispatch();
  auto first = CallMethod(atts.get(), u"Item", {Variant(1)}).ToDispatch();
  fs::path src = dir_ / "x.txt";
  WriteFile(src, "x");

  // One save succeeds, the next fails and writes nothing.
  client.faults().save_as_file_ok = 1;
  CallMethod(first.get(), u"SaveAsFile", {Variant(WinPath(dir_ / "1"))});
  EXPECT_EQ(
      ErrorOf([&] { CallMethod(first.get(), u"SaveAsFile", {Variant(WinPath(dir_ / "2"))}); }), 75);
  EXPECT_FALSE(fs::exists(dir_ / "2"));

  client.faults().attachments_add_ok = 0;
  EXPECT_EQ(ErrorOf([&] {
              CallMethod(atts.get(), u"Add", {Variant(WinPath(src)), Variant(1)});
            }),
            75);
  // A failed Add must leave the collection as it was, so Count stays at 1.
  EXPECT_EQ(GetProperty(atts.get(), u"Count").ToI4(), 1);
  client.faults().attachments_add_ok = -1;
  CallMethod(atts.get(), u"Add", {Variant(WinPath(src)), Variant(1)});
  EXPECT_EQ(GetProperty(atts.get(), u"Count").ToI4(), 2);

  client.faults().unreadable_class = true;
  EXPECT_NE(ErrorOf([&] { GetProperty(item.get(), u"Class"); }), 0);
  // The same fault seen through the vtable, where it is a failing HRESULT and not an exception.
  win::LONG cls = 0;
  EXPECT_TRUE(win::FAILED(item->get_Class(&cls)));
  client.faults().unreadable_class = false;

  // The switch counts at the moment a window opens. Both lookups below run with it off again, and
  // bare still has no Standard bar while full has one.
  client.faults().no_standard_bar = true;
  Window bare = client.OpenMail();
  client.faults().no_standard_bar = false;
  Window full = client.OpenMail();
  auto bars = [](const Window& w) {
    return GetProperty(w.inspector().get(), u"CommandBars").ToDispatch();
  };
  EXPECT_EQ(ErrorOf([&] { CallMethod(bars(bare).get(), u"Item", {Variant(u"Standard")}); }), 5);
  EXPECT_EQ(ErrorOf([&] { CallMethod(bars(full).get(), u"Item", {Variant(u"standard")}); }), 0);

  // Without pictures a button rejects Picture and Mask as unknown members;
  // without masks, Mask only.
  auto button = full.FindButton(u"");  // any button
  ASSERT_TRUE(button);
  // A null object is accepted as a picture, so an error from the puts below comes from the member
  // lookup and not from the value.
  Variant none{ComPtr<win::IDispatch>()};
  for (bool* fault : {&client.faults().no_button_picture, &client.faults().no_button_mask}) {
    *fault = true;
    // Picture fails only in the first round, giving 438 and then 0; Mask gives 438 in both.
    bool both = fault == &client.faults().no_button_picture;
    EXPECT_EQ(ErrorOf([&] { PutPropertyRef(button.get(), u"Picture", none); }), both ? 438 : 0);
    EXPECT_EQ(ErrorOf([&] { PutPropertyRef(button.get(), u"Mask", none); }), 438);
    *fault = false;
  }

  client.faults().no_namespace = true;
  ComPtr<host::_NameSpace> ns;
  // One fault, two routes: the vtable call returns the HRESULT made from 440, and the by-name call
  // throws an error numbered 440.
  EXPECT_EQ(client.application()->GetNamespace(win::unique_bstr(u"MAPI").get(), ns.put()),
            win::HResultFromErrorNumber(440));
  EXPECT_EQ(
      ErrorOf([&] { CallMethod(client.application().get(), u"GetNamespace", {Variant(u"MAPI")}); }),
      440);
  client.faults().no_namespace = false;
  EXPECT_EQ(client.application()->GetNamespace(win::unique_bstr(u"MAPI").get(), ns.put()),
            win::S_OK);
}

TEST_F(ClientTest, ItemClasses) {
  Client client(Options());
  struct Case {
    win::LONG cls;
    bool mail;
  } cases[] = {
      {host::olMail, true}, {host::olPost, false}, {host::olContact, false}, {host::olTask, false}};
  for (auto c : cases) {
    Window w = client.OpenItem(c.cls);
    EXPECT_EQ(GetProperty(w.item().get(), u"Class").ToI4(), c.cls);
    // mail_item() is empty for the other three classes. The Send check after it works both ways:
    // 438 is required for those and ruled out for mail, where any other outcome passes.
    EXPECT_EQ(static_cast<bool>(w.mail_item()), c.mail) << c.cls;
    // Only mail items are sent.
    EXPECT_EQ(ErrorOf([&] { CallMethod(w.item().get(), u"Send"); }) == 438, !c.mail) << c.cls;
  }
}

// ---- Events -----------------------------------------------------------------

TEST_F(ClientTest, WindowEventsAndSend) {
  Client client(Options());
  auto listener = win::MakeCom<Listener>();
  listener->Watch<host::InspectorsEvents>(
      GetProperty(client.application().get(), u"Inspectors").ToUnknown().get());
  std::vector<ComPtr<host::_Inspector>> opened;
  // Attaches the window and item listeners while the window is still being opened, so nothing that
  // happens after OpenMail returns is missed. Inspectors has to be watched before that call.
  listener->on_new_inspector = [&](host::_Inspector* i) {
    opened.emplace_back(i);
    listener->Watch<host::InspectorEvents>(i);
    ComPtr<win::IDispatch> item;
    i->get_CurrentItem(item.put());
    listener->Watch<host::ItemEvents>(item.get());
    return win::S_OK;
  };
  // During Send the listener swaps the attachment; the change goes out.
  bool closed = false;
  // The comma expression sets the flag and then yields S_OK as the result of the handler.
  listener->on_close = [&] { return closed = true, win::S_OK; };
  listener->on_send = [&](win::VARIANT_BOOL*) {
    // The variable holds the item for one line, before the item's attachment collection replaces
    // it.
    auto atts = GetProperty(opened.back().get(), u"CurrentItem").ToDispatch();
    atts = GetProperty(atts.get(), u"Attachments").ToDispatch();
    CallMethod(CallMethod(atts.get(), u"Item", {Variant(1)}).ToDispatch().get(), u"Delete");
    fs::path z = dir_ / "a.zip";
    WriteFile(z, "zipped");
    CallMethod(atts.get(), u"Add", {Variant(WinPath(z)), Variant(1)});
    fs::remove(z);
    return win::S_OK;
  };

  Window w = client.OpenMail(Mail({{u"a.doc", "plain"}}));
  // NewInspector has been raised by the time OpenMail returns, and once for the one window;
  // opened.back() in the Send handler depends on that.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(win::SameObject(opened[0].get(), w.inspector().get()));
  SendResult r = client.Send(w);
  ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
  EXPECT_TRUE(closed);
  // Sending closes the window, but w keeps its item: attachments() and mail_item() still answer
  // below.
  EXPECT_FALSE(w.is_open());
  EXPECT_TRUE(client.windows().empty());
  // Holds only if the client reads the attachments after the Send event has returned; a list taken
  // earlier would still contain a.doc.
  EXPECT_EQ(w.attachments(), (std::vector<AttachmentData>{{u"a.zip", "zipped"}}));
  EXPECT_NE(ReadFile(r.eml_path).find("a.zip"), std::string::npos);
  // A sent message is not sent twice.
  EXPECT_EQ(client.SendItem(w.mail_item().get()).status, SendStatus::kFailed);
}

TEST_F(ClientTest, SendCancelledOrFailedIsNotDelivered) {
  Client client(Options());
  auto first = win::MakeCom<Listener>();
  auto second = win::MakeCom<Listener>();
  Window w = client.OpenMail(Mail({{u"a.doc", "A"}}));
  first->Watch<host::ItemEvents>(w.item().get());
  second->Watch<host::ItemEvents>(w.item().get());

  first->on_send = [](win::VARIANT_BOOL* cancel) { return *cancel = win::VARIANT_TRUE, win::S_OK; };
  EXPECT_EQ(client.Send(w).status, SendStatus::kCancelled);
  EXPECT_EQ(second->calls, 1);  // every listener hears Send

  // A listener's error stops the event, goes back to the client, is shown,
  // and the message stays unsent in its open window.
  first->on_send = [](win::VARIANT_BOOL*) { return Fail(75, u"disk full"); };
  SendResult r = client.Send(w);
  EXPECT_EQ(r.status, SendStatus::kFailed);
  EXPECT_EQ(r.error.number, 75);
  EXPECT_EQ(r.error.description, u"disk full");
  // Still 1 from the cancelled attempt. first was advised before second, so its error ended the
  // event before second had its turn, whereas a cancel lets the event run on.
  EXPECT_EQ(second->calls, 1);
  // One box after two refused sends: the failure is shown to the user, the cancel is not.
  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_NE(boxes_.boxes[0].text.find(u"disk full"), Text::npos);
  EXPECT_TRUE(w.is_open());
  EXPECT_TRUE(fs::is_empty(client.outbox_dir()));

  // Neither refusal may leave the item marked as sent, so the same window must go out once the
  // handler is gone.
  first->on_send = nullptr;
  EXPECT_EQ(client.Send(w).status, SendStatus::kSent);
}

// ---- Toolbars ------------------------------------------------------------------

// Adds a stored button the way the add-in does, by name and vtable.
ComPtr<host::_CommandBarButton> AddButton(const Window& w, bool temporary, const char16_t* tag) {
  auto bars = GetProperty(w.inspector().get(), u"CommandBars").ToDispatch();
  auto bar = CallMethod(bars.get(), u"Item", {Variant(u"Standard")}).ToDispatch();
  auto controls = GetProperty(bar.get(), u"Controls").ToDispatch();
  std::vector<Variant> args{Variant(1)};
  // The flag for a temporary button is the fifth argument, so the three before it are filled with
  // empty Variants. A stored button passes the type alone.
  if (temporary) args = {Variant(1), Variant(), Variant(), Variant(), Variant::Bool(true)};
  auto b = CallMethod(controls.get(), u"Add", args).ToDispatch().As<host::_CommandBarButton>();
  // The stored-button tests read this caption, style and state back from later windows, so changes
  // here must be matched there.
  b->put_Caption(win::unique_bstr(u"Tamrel").get());
  b->put_Tag(win::unique_bstr(tag).get());
  b->put_Style(host::msoButtonIconAndCaption);
  b->put_State(host::msoButtonDown);
  b->put_BeginGroup(win::VARIANT_TRUE);
  return b;
}

TEST_F(ClientTest, ArgumentsLeftOutTheAutomationWayMatchAnything) {
  Client client(Options());
  Window w = client.OpenMail();
  auto button = AddButton(w, false, u"Nelvik");
  // Automation marks an omitted argument as VT_ERROR with DISP_E_PARAMNOTFOUND. FindControl must
  // treat it as no condition at all, so that the type and the tag alone pick the button.
  win::VARIANT left_out;
  win::VariantInit(&left_out);
  left_out.vt = win::VT_ERROR;
  left_out.scode = win::DISP_E_PARAMNOTFOUND;
  auto found = CallMethod(w.standard_bar().get(), u"FindControl",
                          {Variant(int32_t{1}), Variant::Copy(left_out), Variant(u"Nelvik")})
                   .ToDispatch();
  EXPECT_TRUE(win::SameObject(found.get(), button.get()));
}

TEST_F(ClientTest, StoredButtonsComeBackUntilDeleted) {
  // Declared outside the block so that it outlives the first client; the last check calls Delete
  // on it after that client is gone.
  ComPtr<host::_CommandBarButton> original;
  {
    Client client(Options());
    Window a = client.OpenMail();
    original = AddButton(a, false, u"Nelvik");
    AddButton(a, true, u"Passing");
    Window b = client.OpenMail();
    auto found = b.FindButton(u"Nelvik");
    ASSERT_TRUE(found);
    EXPECT_FALSE(win::SameObject(found.get(), original.get()));  // a new object
    win::LONG state = 0, style = 0;
    win::unique_bstr caption;
    found->get_State(&state);
    found->get_Style(&style);
    found->get_Caption(caption.put());
    EXPECT_EQ(state, host::msoButtonDown);
    EXPECT_EQ(style, host::msoButtonIconAndCaption);
    EXPECT_EQ(win::BstrView(caption.get()), u"Tamrel");
    EXPECT_FALSE(b.FindButton(u"Passing"));  // temporary: that window only
    // Built from the layout: the button is last, after the built-in ones.
    auto controls = GetProperty(b.standard_bar().get(), u"Controls").ToDispatch();
    // Item counts from 1, so Count itself is the index of the last control.
    int count = GetProperty(controls.get(), u"Count").ToI4();
    auto last = CallMethod(controls.get(), u"Item", {Variant(count)}).ToDispatch();
    EXPECT_EQ(GetProperty(last.get(), u"Tag").ToText(), u"Nelvik");
  }
  {
    Client next_run(Options());
    Window c = next_run.OpenMail();
    auto found = c.FindButton(u"Nelvik");
    ASSERT_TRUE(found);
    // An empty argument makes the deletion a lasting one: the button leaves this window, later
    // windows of this run and, as third_run shows, the stored layout.
    ASSERT_EQ(found->Delete(Variant().var()), win::S_OK);
    EXPECT_FALSE(c.FindButton(u"Nelvik"));
    EXPECT_FALSE(next_run.OpenMail().FindButton(u"Nelvik"));
  }
  Client third_run(Options());
  EXPECT_FALSE(third_run.OpenMail().FindButton(u"Nelvik"));
  EXPECT_TRUE(third_run.OpenMail().FindButton(u"").get());  // built-ins stay
  // The first run's button outlived its client; it is let go of, not broken.
  EXPECT_TRUE(win::FAILED(original->Delete(Variant().var())));
}

TEST_F(ClientTest, DamagedLayoutIsSetAside) {
  fs::create_directories(dir_ / "profile");
  WriteFile(dir_ / "profile" / "toolbars.layout", "nelvik-toolbar 1\nbutton uid=x\n");
  // The layout is read during construction, so the .bad file exists before a window is opened, and
  // the client goes on with the built-in buttons.
  Client client(Options());
  EXPECT_TRUE(fs::exists(dir_ / "profile" / "toolbars.layout.bad"));
  Window w = client.OpenMail();
  EXPECT_TRUE(w.FindButton(u""));
  // Spaces, an equals sign, a percent sequence and a newline could each be mistaken for part of a
  // line-based file, so the tag returns whole only if it is escaped when written and unescaped
  // when read.
  AddButton(w, false, u"odd = tag %41\n");
  // Built while the first client is still alive, so the button must have reached the file when it
  // was added and not at shutdown.
  Client again(Options());
  EXPECT_TRUE(again.OpenMail().FindButton(u"odd = tag %41\n"));
}

// The file is written once for a batch of changes (the client's one event),
// and not at all for a change that leaves the layout as the file holds it.
TEST_F(ClientTest, TheLayoutIsWrittenOncePerChange) {
  const std::string path = (dir_ / "once.layout").string();
  // The inode serves as the identity of the file, with 0 for no file. The old and the new file
  // exist side by side until the rename, so a rewrite shows as a different number.
  auto file = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;  // a write renames a new file in
  };
  ToolbarLayout layout(path);
  StoredButton added;
  added.caption = u"Nelvik";
  uint64_t uid = layout.Insert(added);
  const auto first = file();
  ASSERT_NE(first, 0u);
  // Find gives access to the live button, so it is edited in place and Changed() then makes the
  // layout look for differences. The caption is the one already stored, so there are none.
  layout.Find(uid)->caption = u"Nelvik";
  layout.Changed();
  EXPECT_EQ(file(), first) << "nothing changed";
  {
    // Two batches are open at once, as when one batched operation calls another; neither Changed()
    // below may reach the file while they last.
    ToolbarLayout::Batch batch(layout);
    ToolbarLayout::Batch inner(layout);
    layout.Find(uid)->tag = u"Nelvik";
    layout.Changed();
    layout.Find(uid)->state = host::msoButtonDown;
    layout.Changed();
    EXPECT_EQ(file(), first) << "written when the batch ends";
  }
  const auto second = file();
  EXPECT_NE(second, first);
  // A second layout read from the path checks what is on disk and not what the first one
  // remembers.
  ToolbarLayout reread(path);
  ASSERT_TRUE(reread.Find(uid));
  EXPECT_EQ(reread.Find(uid)->tag, u"Nelvik");
  EXPECT_EQ(reread.Find(uid)->state, host::msoButtonDown);
  reread.Changed();
  EXPECT_EQ(file(), second) << "as read, nothing to write";
}

// A profile folder that cannot be written: the toolbars keep every change
// for this run, the user is told once, and the next change after the folder
// is writable again saves the whole layout.
TEST_F(ClientTest, AnUnsavableLayoutLastsForTheRunWithOneWarning) {
  // The outbox is made ahead of time because nothing can be created in the profile once it is
  // read-only; that leaves the layout as the one thing that fails to save.
  fs::create_directories(dir_ / "profile" / "outbox");
  testing::ReadOnlyFolder read_only((dir_ / "profile").string());
  // Permission bits do not stop root, for one, so the test is skipped where the folder cannot be
  // protected.
  if (!read_only.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  Client client(Options());
  Window a = client.OpenMail();
  AddButton(a, false, u"Nelvik");
  auto found = client.OpenMail().FindButton(u"Nelvik");
  ASSERT_TRUE(found) << "a later window shows the added button";
  win::LONG state = 0;
  ASSERT_EQ(found->get_State(&state), win::S_OK);
  EXPECT_EQ(state, host::msoButtonDown);
  ASSERT_EQ(found->Delete(Variant().var()), win::S_OK);
  EXPECT_FALSE(client.OpenMail().FindButton(u"Nelvik")) << "and no longer once deleted";
  auto again = AddButton(a, false, u"Again");
  EXPECT_TRUE(client.OpenMail().FindButton(u"Again"));
  // Adding, deleting and adding again have all failed to save by now, with one warning between
  // them.
  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_NE(boxes_.boxes[0].text.find(u"toolbars.layout"), Text::npos);
  EXPECT_EQ(boxes_.boxes[0].type, win::MB_OK | win::MB_ICONEXCLAMATION);
  EXPECT_FALSE(fs::exists(dir_ / "profile" / "toolbars.layout"));

  read_only.Undo();
  // Changing one caption is enough to write everything: next_run finds the Again button, which was
  // added while the folder could not be written.
  ASSERT_EQ(again->put_Caption(win::unique_bstr(u"Saved now").get()), win::S_OK);
  Client next_run(Options());
  EXPECT_TRUE(next_run.OpenMail().FindButton(u"Again"));
  EXPECT_FALSE(next_run.OpenMail().FindButton(u"Nelvik"));
  EXPECT_EQ(boxes_.boxes.size(), 1u);
}

TEST_F(ClientTest, ButtonPicturesAreCopied) {
  Client client(Options());
  Window w = client.OpenMail();
  auto b = AddButton(w, false, u"Nelvik");
  // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion needs a function that returns void and
  // this lambda returns the picture.
  auto picture_of = [](win::LONG w, win::LONG h, std::vector<uint32_t> rgb) {
    ComPtr<host::IPictureDisp> p;
    EXPECT_EQ(win::CreateBitmapPicture({w, h, std::move(rgb)}, p.put()), win::S_OK);
    return p;
  };
  auto handle_of = [](win::IUnknown* p) {
    win::OLE_HANDLE h = 0;
    EXPECT_EQ(win::QueryAs<host::IPicture>(p)->get_Handle(&h), win::S_OK);
    return h;
  };
  // A picture of the caller's own, gone after the put: the button keeps a
  // bitmap of its own.
  win::OLE_HANDLE given = 0;
  {
    auto pic = picture_of(2, 1, {0x123456, 0xFF00FF});
    // Only the number of the handle is kept, which holds no reference, so the caller's bitmap dies
    // with pic at the end of the block.
    given = handle_of(pic.get());
    PutPropertyRef(b.get(), u"Picture", Variant(ComPtr<win::IDispatch>(pic.get())));
  }
  EXPECT_FALSE(win::BitmapAlive(given));
  auto copy = GetProperty(b.get(), u"Picture").ToDispatch();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(win::BitmapAlive(handle_of(copy.get())));
  win::BitmapPixels shown;
  ASSERT_EQ(win::ReadBitmapPicture(copy.get(), 256, &shown), win::S_OK);
  EXPECT_EQ(shown.width, 2);
  EXPECT_EQ(shown.height, 1);
  EXPECT_EQ(shown.rgb, (std::vector<uint32_t>{0x123456, 0xFF00FF}));

  // Only bitmap pictures a toolbar can show are taken.
  const struct {
    const char* what;
    Variant value;
    int32_t error;
  } refused[] = {
      {"text", Variant(u"not a picture"), 13},
      {"an object that is no picture", Variant(ComPtr<win::IDispatch>(b.get())), 13},
      {"too wide",
       Variant(ComPtr<win::IDispatch>(picture_of(257, 1, std::vector<uint32_t>(257, 0)).get())), 5},
  };
  // The refused values go to Mask, which leaves the Picture set above in place for the check in
  // the next window.
  for (const auto& r : refused)
    EXPECT_EQ(ErrorOf([&] { PutPropertyRef(b.get(), u"Mask", r.value); }), r.error) << r.what;
  // The next window's button has the picture too.
  auto again = client.OpenMail().FindButton(u"Nelvik");
  EXPECT_TRUE(GetProperty(again.get(), u"Picture").ToDispatch());
}

TEST_F(ClientTest, ClickReachesEveryButtonWithTheTag) {
  Client client(Options());
  Window a = client.OpenMail();
  auto held = AddButton(a, false, u"Nelvik");
  Window b = client.OpenMail();
  auto listener = win::MakeCom<Listener>();
  // b was opened after the button was stored, so it has its own button with the same tag. The
  // listener is on a's button alone and must still hear a click in b.
  listener->Watch<host::CommandBarButtonEvents>(held.get());  // a's button only
  ComPtr<host::_CommandBarButton> clicked;
  listener->on_click = [&](host::_CommandBarButton* ctrl, win::VARIANT_BOOL*) {
    clicked = ComPtr<host::_CommandBarButton>(ctrl);
    return ctrl->put_State(host::msoButtonUp);
  };
  ClickResult r = client.Click(b, u"Nelvik");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(listener->calls, 1);
  // The handler is given the button that was clicked, b's, and not the one it was advised on.
  EXPECT_TRUE(win::SameObject(clicked.get(), b.FindButton(u"Nelvik").get()));
  EXPECT_FALSE(client.Click(b, u"Nobody").found);

  listener->on_click = [](host::_CommandBarButton*, win::VARIANT_BOOL*) { return Fail(5, u"no"); };
  r = client.Click(a, u"Nelvik");
  EXPECT_EQ(r.error.number, 5);
  // The successful click and the one that found no button raised no box, so the count is the
  // failure's alone.
  EXPECT_EQ(boxes_.boxes.size(), 1u);
}

TEST_F(ClientTest, SendButtonSendsUnlessCancelled) {
  Client client(Options());
  Window w = client.OpenMail(Mail({}));
  auto send = w.FindButton(u"");  // built-in buttons carry no tag; Send comes first
  ASSERT_EQ(GetProperty(send.get(), u"Id").ToI4(), kSendControlId);
  auto listener = win::MakeCom<Listener>();
  listener->Watch<host::CommandBarButtonEvents>(send.get());
  listener->on_click = [](host::_CommandBarButton*, win::VARIANT_BOOL* cancel) {
    return *cancel = win::VARIANT_TRUE, win::S_OK;
  };
  // Cancelling the click suppresses the button's own action, so nothing is sent and the window
  // stays open.
  EXPECT_TRUE(client.Click(w, u"").cancel_default);
  EXPECT_TRUE(w.is_open());
  listener->on_click = nullptr;
  EXPECT_FALSE(client.Click(w, u"").error);
  EXPECT_FALSE(w.is_open());
  // Two clicks, one of them cancelled, leave one message in the outbox.
  EXPECT_EQ(std::distance(fs::directory_iterator(client.outbox_dir()), fs::directory_iterator()),
            1);
}

// ---- Shutdown --------------------------------------------------------------------

TEST_F(ClientTest, ShutdownLetsGoOfListenersThatHoldItsObjects) {
  {
    Client client(Options());
    Window w = client.OpenMail(Mail({{u"a", "b"}}));
    auto listener = win::MakeCom<Listener>();
    // A cycle: the listener holds the item and the window, both hold it.
    ComPtr<win::IDispatch> item = w.item();
    ComPtr<host::_Inspector> inspector = w.inspector();
    // The captures are ComPtrs held by value, so the handler owns references to both objects for
    // as long as the listener lives.
    listener->on_send = [item, inspector](win::VARIANT_BOOL*) { return win::S_OK; };
    listener->Watch<host::ItemEvents>(item.get());
    listener->Watch<host::InspectorEvents>(inspector.get());
    listener->Watch<host::CommandBarButtonEvents>(w.FindButton(u"").get());
    // The counter is shared by the whole process, so a listener leaked by an earlier test in the
    // same run would fail here as well.
    EXPECT_EQ(Listener::alive, 1);
    client.Shutdown();
    EXPECT_EQ(listener->calls, 1);  // Close, as the window closed
    // Calling Shutdown a second time must do no harm.
    client.Shutdown();
  }
  // The block has given up its own references, so 0 is reached only if Shutdown made the sources
  // drop their sinks; otherwise the cycle would keep the listener alive.
  EXPECT_EQ(Listener::alive, 0);
}

// ---- Outbox ----------------------------------------------------------------------

// What one of the test scripts (simhost/testing/) prints about a sent message.
std::string RunScript(const char* leaf, const char* built_in, const std::string& args) {
  // NELVIK_SOURCE, when set, picks the script from that source tree; otherwise the path compiled
  // into the test is used.
  const char* source = std::getenv("NELVIK_SOURCE");
  std::string script = source ? std::string(source) + "/simhost/testing/" + leaf : built_in;
  std::string out;
  // The arguments reach the shell as they are, so callers put their own quotes around paths. Error
  // output is merged in, so a Python traceback shows up in the failed comparison.
  FILE* p = ::popen(("python3 '" + script + "' " + args + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  // Reads until fread returns 0. The script's exit status is not looked at, so a script that fails
  // is noticed by its output.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What Python's mail parser reads from a sent message.
std::string ReadWithPython(const std::string& eml) {
  return RunScript("read_eml.py", SIMHOST_READ_EML, "'" + eml + "'");
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give indexes 8 to 15 and not negative
  // ones: 0xe9 becomes "e9".
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST_F(ClientTest, DeliveredMessageOpensInAnotherMailTool) {
  // All 256 byte values, including zero, CR and LF, so any text translation along the way would
  // change the attachment.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::vector<AttachmentData> atts = {
      {u"R\u00e9sum\u00e9 \u00fc.pdf", every_byte},
      {u"a \"b\"; c.txt", "line\r\nline\n"},
      {u"empty.zip", ""},
  };
  ClientOptions o = Options();
  o.user_name = u"Nelvik User";
  o.user_address = u"me@example.org";
  Client client(o);
  MailSpec spec = Mail(atts);
  spec.subject = u"Gr\u00fc\u00dfe";
  SendResult r = client.Send(client.OpenMail(spec));
  ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
  // outbox_dir() ends in a slash and parent_path() does not, hence the one added here.
  EXPECT_EQ(fs::path(r.eml_path).parent_path().string() + "/", client.outbox_dir());
  EXPECT_EQ(fs::path(r.eml_path).extension(), ".eml");
  // The semicolon between the recipients in the MailSpec has become the comma that mail headers
  // use.
  std::string expected =
      "from: Nelvik User <me@example.org>\n"
      "to: Ann <ann@example.org>, bob@example.org\n"
      "subject: Gr\u00fc\u00dfe\n"
      "date: True\n"
      "message-id: True\n"
      "body: See attached.\n";
  // Matched to atts by position: of these three names, only the .zip one gets a type of its own.
  const char* types[] = {"application/octet-stream", "application/octet-stream", "application/zip"};
  for (size_t i = 0; i < atts.size(); ++i)
    expected += "attachment:\t" + ToUtf8(atts[i].name) + "\t" + types[i] + "\tbase64\t" +
                Hex(atts[i].bytes) + "\n";
  expected += "defects: 0\n";
  EXPECT_EQ(ReadWithPython(r.eml_path), expected);

  // A second message never replaces the first.
  SendResult again = client.Send(client.OpenMail(Mail({})));
  ASSERT_EQ(again.status, SendStatus::kSent);
  EXPECT_NE(again.eml_path, r.eml_path);
  EXPECT_TRUE(fs::exists(r.eml_path));
}

// Attachments are encoded a block at a time: every length around a group of
// three bytes, a line of 57 and a block (an attachment held in a file, over
// two blocks), decoded by Python's mail parser, comes back as it was, in
// lines of 76 characters ended by CRLF.
TEST_F(ClientTest, AttachmentsComeBackExactAtEveryLengthInLinesOf76) {
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(dir_ / "want");
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  std::string expected;
  auto content = [](size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + n) >> 3);
    return bytes;
  };
  MailSpec spec = Mail({});
  for (size_t n : {0, 1, 2, 3, 4, 5, 56, 57, 58, 59, 113, 114, 115, 170, 171, 172, 228, 1000}) {
    std::string name = "m" + std::to_string(n) + ".bin";
    spec.attachments.push_back({FromUtf8(name), content(n)});
    WriteFile(dir_ / "want" / name, spec.attachments.back().bytes);
    expected += name + " " + std::to_string(n) + " same lines of 76\n";
  }
  const size_t kBlock = 57 * 16384;
  for (size_t n : {2 * kBlock, 2 * kBlock + 1, 2 * kBlock + 58}) {
    std::string name = "f" + std::to_string(n) + ".bin";
    WriteFile(dir_ / "want" / name, content(n));
    spec.attachment_files.push_back((dir_ / "want" / name).string());
    expected += name + " " + std::to_string(n) + " same lines of 76\n";
  }
  {
    Client client(Options());
    Window w = client.OpenMail(spec);
    ASSERT_TRUE(w.attachments().back().held) << "read into memory, not held";
    // The table shows each one's size wherever its content is held.
    std::vector<AttachmentEntry> listing = w.listing();
    ASSERT_EQ(listing.size(), 21u);
    EXPECT_EQ(listing[6], (AttachmentEntry{u"m56.bin", 56}));
    EXPECT_EQ(listing[20], (AttachmentEntry{u"f1867834.bin", 2 * kBlock + 58}));
    SendResult r = client.Send(w);
    ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
    EXPECT_EQ(RunScript("check_base64.py", SIMHOST_CHECK_BASE64,
                        "'" + r.eml_path + "' '" + (dir_ / "want").string() + "'"),
              expected + "defects: 0\n");
  }
  ::unsetenv("TMPDIR");
}

// A held file that is changed after it was attached is never taken for the
// attachment: saving it fails and leaves no file, sending it fails and
// delivers nothing, whether it was rewritten in place, cut short or written
// through a mapping made before it was attached (which changes no time
// stamp). What its name comes to point at, and bytes added past its end,
// change nothing: the attachment goes out as it was attached.
TEST_F(ClientTest, AHeldFileChangedAfterItWasAttachedNeverGoesOutAsOtherBytes) {
  const fs::path file = dir_ / "report.pdf";
  std::string original(3u << 20, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>((i * 131) >> 5);
  fs::create_directories(dir_ / "want");
  WriteFile(dir_ / "want" / "report.pdf", original);
  auto overwrite = [&](off_t at, const std::string& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // A mapping made and written to before the file is attached: its pages
  // stay writable, so a later write through it stamps nothing.
  void* map = nullptr;
  struct Case {
    const char* what;
    std::function<void()> before;  // ahead of the attaching
    std::function<void()> after;
    bool changed;
  };
  const Case cases[] = {
      {"rewritten in place, its size kept", nullptr, [&] { overwrite(2u << 20, "X"); }, true},
      {"rewritten at its last byte", nullptr,
       [&] { overwrite(static_cast<off_t>(original.size() - 1), "X"); }, true},
      {"cut short", nullptr, [&] { fs::resize_file(file, original.size() - 1); }, true},
      {"written through an older mapping",
       [&] {
         int fd = ::open(file.c_str(), O_RDWR);
         map = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ::close(fd);
         ASSERT_NE(map, MAP_FAILED);
         static_cast<char*>(map)[100] = original[100];  // dirty, the same byte
       },
       [&] {
         static_cast<char*>(map)[101] ^= 1;
         ::munmap(map, original.size());
       },
       true},
      {"added to past its end", nullptr,
       [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; }, false},
      {"replaced under its name", nullptr,
       [&] {
         WriteFile(dir_ / "other", std::string(original.size(), 'o'));
         fs::rename(dir_ / "other", file);
       },
       false},
      {"deleted", nullptr, [&] { fs::remove(file); }, false},
  };
  for (const Case& c : cases) {
    for (bool send : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (send ? ", sent" : ", saved"));
      WriteFile(file, original);
      if (c.before) c.before();
      Client client(Options());
      MailSpec spec = Mail({});
      spec.attachment_files = {file.string()};
      Window w = client.OpenMail(spec);
      ASSERT_TRUE(w.attachments()[0].held);
      c.after();
      if (!send) {
        auto att = CallMethod(GetProperty(w.item().get(), u"Attachments").ToDispatch().get(),
                              u"Item", {Variant(int32_t{1})});
        const fs::path saved = dir_ / "saved.pdf";
        WriteFile(saved, "old");
        try {
          CallMethod(att.ToDispatch().get(), u"SaveAsFile", {Variant(WinPath(saved))});
          EXPECT_FALSE(c.changed) << "saved";
          EXPECT_TRUE(ReadFile(saved) == original);
        } catch (const RuntimeError& e) {
          EXPECT_TRUE(c.changed) << ToUtf8(e.description());
          EXPECT_EQ(e.number(), kErrPathFileAccess);
          EXPECT_NE(ToUtf8(e.description()).find("was changed after it was attached"),
                    std::string::npos)
              << ToUtf8(e.description());
          EXPECT_FALSE(fs::exists(saved));
        }
        continue;
      }
      SendResult r = client.Send(w);
      if (!c.changed) {
        ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
        EXPECT_EQ(
            RunScript("check_base64.py", SIMHOST_CHECK_BASE64,
                      "'" + r.eml_path + "' '" + (dir_ / "want").string() + "'"),
            "report.pdf " + std::to_string(original.size()) + " same lines of 76\ndefects: 0\n");
        fs::remove(r.eml_path);
        continue;
      }
      EXPECT_EQ(r.status, SendStatus::kFailed);
      EXPECT_NE(ToUtf8(r.error.description).find("was changed after it was attached"),
                std::string::npos)
          << ToUtf8(r.error.description);
      EXPECT_TRUE(fs::is_empty(client.outbox_dir())) << "nothing delivered, nothing left";
    }
  }
}

// The client holds no more than a quarter of the descriptors it may open:
// large files past that are copied into the store, and every one goes out
// as it was attached.
TEST_F(ClientTest, FilesPastTheShareOfDescriptorsAreCopiedAndAllGoOut) {
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(dir_ / "want");
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = 48;  // room for 12 held
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  MailSpec spec = Mail({});
  std::string expected;
  for (int i = 0; i < 14; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    WriteFile(dir_ / "want" / name, std::string((1u << 20) + 1 + i, static_cast<char>('a' + i)));
    spec.attachment_files.push_back((dir_ / "want" / name).string());
    expected += name + " " + std::to_string((1u << 20) + 1 + i) + " same lines of 76\n";
  }
  {
    Client client(Options());
    Window w = client.OpenMail(spec);
    std::vector<AttachmentData> list = w.attachments();
    ASSERT_EQ(list.size(), 14u);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(list[i].held != nullptr, i < 12) << i;
    EXPECT_FALSE(list[13].file.empty());
    list.clear();
    SendResult r = client.Send(w);
    ::setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
    EXPECT_EQ(RunScript("check_base64.py", SIMHOST_CHECK_BASE64,
                        "'" + r.eml_path + "' '" + (dir_ / "want").string() + "'"),
              expected + "defects: 0\n");
  }
  ::setrlimit(RLIMIT_NOFILE, &was);
  ::unsetenv("TMPDIR");
}

// Attachment names come from outside: whatever they hold, they are encoded
// into the part's headers and come back whole, and no header is broken.
TEST_F(ClientTest, AnyAttachmentNameComesBackWholeAndBreaksNoHeader) {
  // The name with the zero byte gives its length, 8, because it would otherwise end at "nul". The
  // long one has 196 + 4 = 200 characters, too many for a short header line.
  const Text names[] = {
      u"a\r\nX-Evil: 1.txt",
      u"\u00fc.txt",
      u"a\"b.txt",
      Text(196, u'n') + u".txt",
      u"a; filename=b.txt",
      u"tab\there\x01\x7f.bin",
      Text(u"nul\0.txt", 8),
      u"",
      u"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d "
      u"\u3068\u3066\u3082\u9577\u3044\u540d\u524d\u3067\u3059\u3088.txt",
  };
  std::vector<AttachmentData> atts;
  std::string expected;
  for (const Text& name : names) {
    // The argument is built before the push, so the contents run from "content 0" upwards, and two
    // attachments that changed places would be noticed.
    atts.push_back({name, "content " + std::to_string(atts.size())});
    expected += "attachment:\t" + ToUtf8(name) + "\tapplication/octet-stream\tbase64\t" +
                Hex(atts.back().bytes) + "\n";
  }
  Client client(Options());
  SendResult r = client.Send(client.OpenMail(Mail(atts)));
  ASSERT_EQ(r.status, SendStatus::kSent) << ToUtf8(r.error.description);
  std::string raw = ReadFile(r.eml_path);
  std::string read = ReadWithPython(r.eml_path);
  // Looks for the attachment lines and the defect count as one unbroken run, leaving the header
  // lines printed before them out of the comparison.
  EXPECT_NE(read.find(expected + "defects: 0\n"), std::string::npos) << read << raw;
  // Every line is printable ASCII of a length mail allows.
  for (size_t at = 0; at < raw.size();) {
    // Without a further CRLF, find gives npos and min takes the end of the file; at then moves
    // past the size and ends the loop.
    size_t end = std::min(raw.find("\r\n", at), raw.size());
    std::string line = raw.substr(at, end - at);
    at = end + 2;
    EXPECT_NE(line.rfind("X-Evil", 0), 0u) << "injected header: " << line;
    EXPECT_LE(line.size(), 998u);
    // Lines are split at CRLF alone, so a lone CR or LF stays inside a line and is caught here as
    // a control character; tab is the one allowed.
    for (unsigned char c : line)
      if (c < 0x20 ? c != '\t' : c > 0x7e) {
        ADD_FAILURE() << "raw byte " << int(c) << " in: " << line;
        break;
      }
  }
}

}  // namespace
}  // namespace nelvik::simhost
