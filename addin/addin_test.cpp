// The add-in object against the simulated mail client: connection and
// release, the toolbar button in each window, clicks, and what a send does.
#include "addin/addin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addin/addin_test_access.h"
#include "addin/module.h"
#include "addin/picture.h"
#include "addin/test_support.h"
#include "platform/bstr.h"
#include "platform/msgbox.h"
#include "resources/bitmaps.h"
#include "settings/addin_settings.h"
#include "simhost/client.h"
#include "simhost/layout.h"

namespace nelvik::addin {
namespace {

using A = AddinTestAccess;
using simhost::AttachmentData;
using simhost::Client;
using simhost::SendStatus;
using simhost::Window;
using win::ComPtr;
using win::Variant;

// The two attachments play opposite parts. The report is taken off and replaced by an archive,
// while the one already named .zip has to come through byte for byte, so its contents need not be
// a readable archive.
const AttachmentData kReport{u"report.txt", std::string(4000, 'r')};
const AttachmentData kArchive{u"old.zip", "PK\x05\x06 not really"};

// The report comes first on purpose. A pass removes it and adds its archive at the end, so the
// names go from "report.txt", "old.zip" to "old.zip", "report.zip", and the order alone tells
// whether a pass ran.
simhost::MailSpec WithAttachments() {
  simhost::MailSpec spec;
  spec.to = u"someone@nelvik.invalid";
  spec.subject = u"figures";
  spec.attachments = {kReport, kArchive};
  return spec;
}

// Keeps the order of the list, which the comparisons in the tests depend on.
std::vector<Text> NamesOf(const std::vector<AttachmentData>& list) {
  std::vector<Text> names;
  for (const auto& a : list) names.push_back(a.name);
  return names;
}

// What one window's button shows.
struct Shown {
  Text caption, tag, tooltip;
  win::LONG style = 0, state = 0;
  VARIANT_BOOL begin_group = 0, visible = 0;
};
// Reads the button through its vtable getters. A getter that fails is reported by its EXPECT but
// does not stop the reading, so the other values are still there for the caller to compare.
Shown ShownBy(host::_CommandBarButton* b) {
  Shown s;
  // `get` is a pointer to one of the interface's string getters. Each call has its own holder,
  // which frees the string once it has been copied to `out`.
  auto text = [&](auto get, Text* out) {
    win::unique_bstr t;
    EXPECT_EQ((b->*get)(t.put()), win::S_OK);
    *out = win::FromBstr(t.get());
  };
  text(&host::_CommandBarButton::get_Caption, &s.caption);
  text(&host::_CommandBarButton::get_Tag, &s.tag);
  text(&host::_CommandBarButton::get_TooltipText, &s.tooltip);
  EXPECT_EQ(b->get_Style(&s.style), win::S_OK);
  EXPECT_EQ(b->get_State(&s.state), win::S_OK);
  EXPECT_EQ(b->get_BeginGroup(&s.begin_group), win::S_OK);
  EXPECT_EQ(b->get_Visible(&s.visible), win::S_OK);
  return s;
}

// Opens the layout file afresh instead of asking a live toolbar, so the answer is what the client
// has stored by now.
bool StoredButtonWithTag(const std::string& layout_path) {
  simhost::ToolbarLayout layout(layout_path);
  for (const auto& b : layout.buttons())
    if (b.tag == kButtonTag) return true;
  return false;
}

class AddinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simhost::ClientOptions options;
    // The profile lies inside the temporary registry's folder, so the toolbar layout belongs to
    // this one test and no button from another test is found in it.
    options.profile_dir = registry_.dir() + "/profile";
    client_ = std::make_unique<Client>(options);
    addin_ = win::MakeCom<Addin>();
  }
  void TearDown() override {
    // Disconnecting breaks the source -> sink references; then nothing of
    // the add-in may be left alive.
    if (addin_) {
      // Many tests get here with the add-in still connected, one after its references were cleared
      // already. Disconnection has to succeed in both cases, because clearing an empty field does
      // nothing.
      EXPECT_EQ(addin_->OnDisconnection(host::ext_dm_HostShutdown, nullptr), win::S_OK);
    }
    addin_.reset();
    client_->Shutdown();
    // Every Addin carries a live_ member that is counted here. A reference cycle or a sink that
    // was not unadvised would keep the object alive and show up as a count above zero.
    EXPECT_EQ(LiveObjects(), 0);
  }

  // Hands back the raw result so that a test can look at a failing connection. The overload
  // without arguments is for tests that need a good one.
  win::HRESULT Connect(win::IDispatch* application) {
    return addin_->OnConnection(application, host::ext_cm_Startup, nullptr, nullptr);
  }
  // ASSERT_EQ only returns from the function it stands in, so a failure here is recorded but does
  // not by itself end the calling test.
  void Connect() { ASSERT_EQ(Connect(client_->application().get()), win::S_OK); }

  // Stores the switch through the add-in's own interface and loads it again.
  void StoreSwitch(int16_t on) {
    // The record only borrows the string pointer, so this holder has to outlive the
    // SetRegistryValues call.
    win::unique_bstr ignore(settings::kDefaultIgnoreExtensions);
    settings::Tamrel_Settings record{on, ignore.get()};
    ASSERT_EQ(addin_->SetRegistryValues(&record), win::S_OK);
    // Writing leaves the loaded settings alone. Without this second call iZipMailItems would keep
    // its old value and the check below would fail whenever the switch changed.
    ASSERT_EQ(addin_->CheckRegistryValues(), win::S_OK);
    ASSERT_EQ(A::iZipMailItems(*addin_), on);
  }

  Addin& addin() { return *addin_; }

  // Members are destroyed in reverse order: the add-in first, then the client, and the registry
  // whose folder holds the client's profile last.
  testing::TempRegistry registry_;
  win::RecordingMessageBoxes boxes_;
  std::unique_ptr<Client> client_;
  ComPtr<Addin> addin_;
};

// ---- Connection and release ---------------------------------------------------

TEST_F(AddinTest, ConnectionKeepsTheClientObjectsAndLoadsTheSettings) {
  Connect();
  // Compares COM identity, not pointers: the field holds an IDispatch obtained through
  // QueryInterface, which may differ in address from the client's own pointer.
  EXPECT_TRUE(win::SameObject(A::oApplication(addin()), client_->application().get()));
  ASSERT_TRUE(A::oNS(addin()));
  EXPECT_EQ(GetProperty(A::oNS(addin()), u"Type").ToText(), u"MAPI");
  EXPECT_TRUE(A::oInspectors(addin()));
  // A first start writes and takes the defaults.
  EXPECT_EQ(A::iZipMailItems(addin()), 1);
  EXPECT_EQ(A::sIgnoreExtensions(addin()), settings::kDefaultIgnoreExtensions);
  EXPECT_TRUE(boxes_.boxes.empty());
  // From now on every new window gets the button.
  EXPECT_TRUE(client_->OpenMail().FindButton(kButtonTag));
}

TEST_F(AddinTest, AnApplicationThatIsNotTheClientsFailsAtTheFirstStep) {
  // A contact item is a genuine IDispatch of the same client, so only the QueryInterface for the
  // application's interface identifier can turn it down.
  ComPtr<win::IDispatch> not_an_application = client_->NewItem(host::olContact);
  win::HRESULT hr = Connect(not_an_application.get());
  EXPECT_EQ(hr, win::HResultFromErrorNumber(kErrTypeMismatch));
  try {
    // Takes the result back through the conversion a C++ caller would use: error 13 became an
    // HRESULT at the boundary and must come out as a RuntimeError with the same number.
    win::ThrowIfFailed(hr);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrTypeMismatch);
  }
  // The field is assigned only after QueryInterface has succeeded, so a refused object leaves it
  // empty and none of the later steps run.
  EXPECT_FALSE(A::oApplication(addin()));
  EXPECT_FALSE(A::oInspectors(addin()));
  EXPECT_EQ(A::iZipMailItems(addin()), 0) << "the settings are not loaded";
  EXPECT_FALSE(client_->OpenMail().FindButton(kButtonTag)) << "new windows are not watched";
}

TEST_F(AddinTest, AClientWithoutItsNamespaceFailsTheConnectionBeforeWatchingAnything) {
  // The connection now gets past its first step, so oApplication is already set when GetNamespace
  // fails. The checks below therefore cover only the namespace and what comes after it; TearDown's
  // disconnection clears the application.
  client_->faults().no_namespace = true;
  win::HRESULT hr = Connect(client_->application().get());
  EXPECT_EQ(hr, win::HResultFromErrorNumber(440));
  // Taken back before a window is opened, so that the missing button below can only come from the
  // failed connection.
  client_->faults().no_namespace = false;
  EXPECT_FALSE(A::oNS(addin()));
  EXPECT_FALSE(A::oInspectors(addin()));
  EXPECT_EQ(A::iZipMailItems(addin()), 0) << "the settings are not loaded";
  EXPECT_EQ(A::sIgnoreExtensions(addin()), u"");
  EXPECT_FALSE(client_->OpenMail().FindButton(kButtonTag)) << "new windows are not watched";
}

TEST_F(AddinTest, DisconnectionAndShutdownClearEveryReferenceInEitherOrder) {
  for (bool shutdown_first : {true, false}) {
    SCOPED_TRACE(shutdown_first ? "shutdown, then disconnection" : "disconnection, then shutdown");
    simhost::ClientOptions fresh;  // a toolbar layout of its own
    // The button of the first round is left in its toolbar. In a shared layout the second round
    // could find it already pressed, and the click below would then switch the flag off instead of
    // on.
    fresh.profile_dir = registry_.dir() + (shutdown_first ? "/profile-1" : "/profile-2");
    client_ = std::make_unique<Client>(fresh);
    addin_ = win::MakeCom<Addin>();
    Connect();
    Window w = client_->OpenMail();
    // Turns the flag on, so that the later check can tell a flag that was kept from one that was
    // reset to its initial value.
    ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
    // The three fields filled by a window have to be set first, otherwise finding them empty after
    // the release would prove nothing.
    ASSERT_TRUE(A::oButtonZip(addin()) && A::oMailItem(addin()) && A::oInspector(addin()));

    auto first = [&] {
      return shutdown_first ? addin_->OnBeginShutdown(nullptr)
                            : addin_->OnDisconnection(host::ext_dm_UserClosed, nullptr);
    };
    auto second = [&] {
      return shutdown_first ? addin_->OnDisconnection(host::ext_dm_HostShutdown, nullptr)
                            : addin_->OnBeginShutdown(nullptr);
    };
    // The fields are checked after the first call alone: either notification has to do the whole
    // release, since the other may not come.
    ASSERT_EQ(first(), win::S_OK);
    EXPECT_FALSE(A::oButtonZip(addin()));
    EXPECT_FALSE(A::oMailItem(addin()));
    EXPECT_FALSE(A::oInspector(addin()));
    EXPECT_FALSE(A::oInspectors(addin()));
    EXPECT_FALSE(A::oNS(addin()));
    EXPECT_FALSE(A::oApplication(addin()));
    // The state fields stay; the button stays in the toolbar.
    EXPECT_EQ(A::iZipMailItems(addin()), 1);
    EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE);
    EXPECT_TRUE(w.FindButton(kButtonTag));
    // The second call finds all six references empty and must still succeed.
    EXPECT_EQ(second(), win::S_OK);

    // No event reaches it any more: a new window gets no fresh button and
    // sending changes nothing.
    Window later = client_->OpenMail(WithAttachments());
    // Had the inspectors sink still been advised, this window would have filled the field again.
    EXPECT_FALSE(A::oButtonZip(addin()));
    EXPECT_EQ(client_->Send(later).status, SendStatus::kSent);
    // The Close sink is gone as well, so this window closes without the add-in deleting its
    // button.
    client_->Close(w);
    // The add-in's last reference goes with the test's: nothing kept it.
    long before = LiveObjects();
    addin_.reset();
    // Exactly one object goes away. `before` was read while the fixture still held its reference,
    // so a smaller drop would mean that a sink or the client kept the add-in.
    EXPECT_EQ(LiveObjects(), before - 1);
  }
}

// ---- The button in a new window -----------------------------------------------

TEST_F(AddinTest, ANewButtonGetsItsAttributesAndPicturesAndShowsOff) {
  Connect();
  Window w = client_->OpenMail();
  ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
  ASSERT_TRUE(b);
  Shown s = ShownBy(b.get());
  EXPECT_EQ(s.caption, u"Tamrel");
  EXPECT_EQ(s.tag, u"Nelvik");
  EXPECT_EQ(s.tooltip, u"Automatically Zip Attachments (disabled)");
  EXPECT_EQ(s.style, host::msoButtonIconAndCaption);
  EXPECT_EQ(s.state, host::msoButtonUp);
  EXPECT_EQ(s.begin_group, win::VARIANT_TRUE);
  EXPECT_EQ(s.visible, win::VARIANT_TRUE);
  // At the end of the toolbar, and kept in the stored layout (not temporary).
  ComPtr<host::CommandBarControls> controls;
  ASSERT_EQ(w.standard_bar()->get_Controls(controls.put()), win::S_OK);
  win::LONG count = 0;
  ASSERT_EQ(controls->get_Count(&count), win::S_OK);
  ComPtr<host::CommandBarControl> last;
  // The collection counts from one, so the index equal to the count is the last control.
  ASSERT_EQ(controls->Item(Variant(count).var(), last.put()), win::S_OK);
  EXPECT_TRUE(win::SameObject(last.get(), b.get()));
  EXPECT_TRUE(StoredButtonWithTag(client_->layout_path()));

  // The button shows the library's bitmaps, pixel for pixel.
  for (auto [name, id] : {std::pair{u"Picture", resources::kButtonPicture},
                          std::pair{u"Mask", resources::kButtonMask}}) {
    ComPtr<win::IDispatch> shown = GetProperty(b.get(), name).ToDispatch();
    ASSERT_TRUE(shown.As<host::IPictureDisp>()) << ToUtf8(name);
    win::BitmapPixels pixels;
    // Reads the pixels out of the picture the button holds now, so a picture that was accepted but
    // came out altered would show in the comparison with the decoded resource.
    ASSERT_EQ(win::ReadBitmapPicture(shown.get(), 16, &pixels), win::S_OK) << ToUtf8(name);
    EXPECT_EQ(pixels.rgb, DecodeBmp(resources::FindBitmap(id)).rgb) << ToUtf8(name);
  }

  // It shows off, so the flag is off: the next send does what it shows.
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_FALSE);
  EXPECT_TRUE(win::SameObject(A::oButtonZip(addin()), b.get()));
  EXPECT_TRUE(win::SameObject(A::oMailItem(addin()), w.item().get()));
  EXPECT_TRUE(win::SameObject(A::oInspector(addin()), w.inspector().get()));
  // This window finds the stored button, which is up, and so the flag stays off. The settings
  // switch is 1 from the first start, which leaves the flag as the one thing that keeps the
  // attachments as they were.
  Window same_flag = client_->OpenMail(WithAttachments());
  ASSERT_EQ(client_->Send(same_flag).status, SendStatus::kSent);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(same_flag.item().get())),
            (std::vector<Text>{u"report.txt", u"old.zip"}));
}

TEST_F(AddinTest, AClientThatCannotTakeAPictureGetsTheCaptionOnlyButton) {
  Connect();
  // Set after connecting and before the window opens, because the pictures are put while the new
  // button is being built.
  client_->faults().no_button_picture = true;
  Window w = client_->OpenMail();
  ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
  ASSERT_TRUE(b);
  Shown s = ShownBy(b.get());
  // The style was first put to icon and caption. Both picture puts then failed, and the add-in put
  // the style a second time, to caption only.
  EXPECT_EQ(s.style, host::msoButtonCaption);
  EXPECT_EQ(s.caption, u"Tamrel");
  EXPECT_EQ(s.tooltip, kTooltipOff);
}

TEST_F(AddinTest, AButtonThatTakesPicturesByAPlainPutStillShowsThem) {
  Connect();
  // The by-reference put now answers that the member is not supported, and PutPicture tries the
  // plain put for that error alone. Any other error would count as a failed picture.
  client_->faults().pictures_by_value_only = true;
  ComPtr<host::_CommandBarButton> b = client_->OpenMail().FindButton(kButtonTag);
  ASSERT_TRUE(b);
  EXPECT_TRUE(GetProperty(b.get(), u"Picture").ToDispatch());
  EXPECT_TRUE(GetProperty(b.get(), u"Mask").ToDispatch());
  // The fallback counts as success. Had PutPicture let the first error through, the style would
  // have dropped to the caption alone.
  EXPECT_EQ(ShownBy(b.get()).style, host::msoButtonIconAndCaption);
}

TEST_F(AddinTest, AButtonThatTakesItsPictureButNotItsMaskGetsTheCaptionOnly) {
  Connect();
  client_->faults().no_button_mask = true;
  ComPtr<host::_CommandBarButton> b = client_->OpenMail().FindButton(kButtonTag);
  ASSERT_TRUE(b);
  EXPECT_TRUE(GetProperty(b.get(), u"Picture").ToDispatch()) << "the picture was taken";
  // Both puts have to work for the icon style to stay: true from the picture and false from the
  // mask combine to false. The picture already taken is not removed, the style just stops showing
  // it.
  EXPECT_EQ(ShownBy(b.get()).style, host::msoButtonCaption);
}

// A window without a "Standard" toolbar: finding fails, the held button is
// kept and the rest runs on from it.
TEST_F(AddinTest, AWindowWithoutAStandardToolbarKeepsTheHeldButton) {
  Connect();
  Window a = client_->OpenMail();
  ASSERT_EQ(client_->Click(a, kButtonTag).error.number, 0);  // down: on
  // Set off by hand, so that only reading the held button's state again can turn it on.
  A::bZipOn(addin()) = win::VARIANT_FALSE;
  client_->faults().no_standard_bar = true;
  Window b = client_->OpenMail();
  ASSERT_FALSE(b.standard_bar());
  // With no bar, FindButton raises error 91 before oButtonZip.Set is reached. The field stays
  // filled, so the add-in takes the branch for a found button and makes no new one.
  EXPECT_TRUE(win::SameObject(A::oButtonZip(addin()), a.FindButton(kButtonTag).get()));
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE) << "taken from the held button's state";
  // The item and the inspector come from the event's argument and not from the toolbar, so they
  // move on to the new window all the same.
  EXPECT_TRUE(win::SameObject(A::oMailItem(addin()), b.item().get()));
  EXPECT_TRUE(win::SameObject(A::oInspector(addin()), b.inspector().get()));
}

// ---- A found button ---------------------------------------------------------------

TEST_F(AddinTest, AFoundButtonHandsItsStateToTheFlag) {
  Connect();
  Window a = client_->OpenMail();
  ASSERT_EQ(client_->Click(a, kButtonTag).error.number, 0);
  A::bZipOn(addin()) = win::VARIANT_FALSE;  // so only the found button can turn it on

  Window b = client_->OpenMail();  // finds the stored button, pressed down
  ComPtr<host::_CommandBarButton> found = b.FindButton(kButtonTag);
  ASSERT_TRUE(found);
  // The button held is the new window's own object, not the first window's, although both show the
  // same stored state.
  EXPECT_TRUE(win::SameObject(A::oButtonZip(addin()), found.get()));
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE);
  Shown s = ShownBy(found.get());
  EXPECT_EQ(s.state, host::msoButtonDown);
  EXPECT_EQ(s.tooltip, kTooltipOn) << "a found button is left as it is";

  ASSERT_EQ(client_->Click(b, kButtonTag).error.number, 0);  // up again
  // The same check the other way round: the button is up and the flag is forced on, so the next
  // window has to bring it down to off.
  A::bZipOn(addin()) = win::VARIANT_TRUE;
  client_->OpenMail();
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_FALSE);
}

// ---- Item classes -------------------------------------------------------------

TEST_F(AddinTest, OnlyAMailWindowIsWatchedAndOtherClassesHideOrKeepTheButton) {
  Connect();
  Window mail = client_->OpenMail(WithAttachments());

  // Neither a contact nor a post item takes the watched item away.
  Window contact = client_->OpenItem(host::olContact);
  // A contact is neither mail nor post, so the add-in hides the button on that window.
  EXPECT_EQ(ShownBy(contact.FindButton(kButtonTag).get()).visible, win::VARIANT_FALSE);
  Window post = client_->OpenItem(host::olPost);
  EXPECT_EQ(ShownBy(post.FindButton(kButtonTag).get()).visible, win::VARIANT_FALSE)
      << "a post window keeps the visibility the button had";
  // Here the class cannot be read at all, and the window is treated like any unknown class: the
  // button is hidden and the watched item stays.
  client_->faults().unreadable_class = true;
  Window unreadable = client_->OpenMail();
  client_->faults().unreadable_class = false;
  EXPECT_EQ(ShownBy(unreadable.FindButton(kButtonTag).get()).visible, win::VARIANT_FALSE);
  // Three windows have opened since, and none of them reached the branch that replaces the watched
  // item and window.
  EXPECT_TRUE(win::SameObject(A::oMailItem(addin()), mail.item().get()));
  EXPECT_TRUE(win::SameObject(A::oInspector(addin()), mail.inspector().get()));

  // The mail window's own button is shown and the item still zips.
  EXPECT_EQ(ShownBy(mail.FindButton(kButtonTag).get()).visible, win::VARIANT_TRUE);
  // By now oButtonZip holds the button of the last window opened. The click on this one still
  // arrives, and the handler changes the control it was handed rather than the field.
  ASSERT_EQ(client_->Click(mail, kButtonTag).error.number, 0);
  ASSERT_EQ(client_->Send(mail).status, SendStatus::kSent);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(mail.item().get())),
            (std::vector<Text>{u"old.zip", u"report.zip"}));
}

TEST_F(AddinTest, APostWindowFirstWatchesNothingAndLeavesTheNewButtonShown) {
  Connect();
  Window post = client_->OpenItem(host::olPost);
  // The post branch does nothing, so Visible was never put and the button keeps the visibility the
  // client gave it when it was added.
  EXPECT_EQ(ShownBy(post.FindButton(kButtonTag).get()).visible, win::VARIANT_TRUE);
  EXPECT_FALSE(A::oMailItem(addin()));
  EXPECT_FALSE(A::oInspector(addin()));
}

// ---- Clicks -------------------------------------------------------------------

TEST_F(AddinTest, AClickFlipsStateTooltipAndFlagTogether) {
  Connect();
  Window w = client_->OpenMail();
  ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
  struct Step {
    win::LONG state_before, state_after;
    const char16_t* tooltip_after;
    VARIANT_BOOL flag_after;
  };
  // The rows build on each other. The third expects the tooltip and flag that the second left
  // behind, which is what makes "nothing changes" visible.
  const Step steps[] = {
      {host::msoButtonUp, host::msoButtonDown, kTooltipOn, win::VARIANT_TRUE},
      {host::msoButtonDown, host::msoButtonUp, kTooltipOff, win::VARIANT_FALSE},
      // A state that is neither: nothing changes.
      {1, 1, kTooltipOff, win::VARIANT_FALSE},
  };
  for (const Step& s : steps) {
    // Puts only the state. Tooltip and flag do not follow until the click, so the handler has to
    // decide from the state it reads and not from the flag.
    ASSERT_EQ(b->put_State(s.state_before), win::S_OK);
    simhost::ClickResult r = client_->Click(w, kButtonTag);
    EXPECT_EQ(r.error.number, 0);
    EXPECT_FALSE(r.cancel_default);
    Shown now = ShownBy(b.get());
    EXPECT_EQ(now.state, s.state_after) << "from " << s.state_before;
    EXPECT_EQ(now.tooltip, s.tooltip_after) << "from " << s.state_before;
    EXPECT_EQ(A::bZipOn(addin()), s.flag_after) << "from " << s.state_before;
  }
  // No error handling of its own: a click without a button is an error.
  VARIANT_BOOL cancel = win::VARIANT_FALSE;
  // Preset so that a write to it by the failing handler would be noticed.
  try {
    // Called directly and not through the event, so the error arrives as the exception itself and
    // not as an HRESULT. Need raises it before the first property is read.
    A::oButtonZip_Click(addin(), nullptr, &cancel);
    // Without this line a handler that returned quietly would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 91);
  }
  EXPECT_EQ(cancel, win::VARIANT_FALSE);
}

// ---- Sending ------------------------------------------------------------------

TEST_F(AddinTest, SendZipsOnlyWithTheSwitchAndTheFlagBothOn) {
  Connect();
  struct Case {
    int16_t on;
    bool click;
    bool zipped;
  };
  for (const Case c :
       {Case{1, true, true}, Case{1, false, false}, Case{0, true, false}, Case{0, false, false}}) {
    // Stored and loaded before the window opens, because the button's visibility is taken from the
    // loaded switch at that moment.
    StoreSwitch(c.on);
    // Each send closes its window, and closing deletes the button. Every round thus begins with a
    // new button that is up, and one click always means on.
    Window w = client_->OpenMail(WithAttachments());
    ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
    // Visibility follows the switch alone. In the third case the hidden button is still clicked,
    // which turns the flag on and leaves the switch as the only thing that stops the pass.
    EXPECT_EQ(ShownBy(b.get()).visible, win::ToVariantBool(c.on != 0)) << "switch " << c.on;
    if (c.click) {
      ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
    }
    simhost::SendResult sent = client_->Send(w);
    ASSERT_EQ(sent.status, SendStatus::kSent) << "never cancelled";
    std::vector<AttachmentData> now = Client::AttachmentsOf(w.item().get());
    if (!c.zipped) {
      // Compares names, contents and order, so an attachment that was taken off and put back at
      // another place would be noticed too.
      EXPECT_EQ(now, (std::vector<AttachmentData>{kReport, kArchive}))
          << "switch " << c.on << ", clicked " << c.click;
      continue;
    }
    ASSERT_EQ(NamesOf(now), (std::vector<Text>{u"old.zip", u"report.zip"}));
    EXPECT_EQ(now[0], kArchive);
    // These four bytes open the first entry of a ZIP file. The fixture's old.zip starts
    // differently, so the two cannot be mistaken for each other.
    EXPECT_EQ(now[1].bytes.substr(0, 4), std::string("PK\x03\x04"));
  }
}

// The real client's objects are dual interfaces whose vtables are not ours:
// a client that answers nothing but IDispatch, its event points and its
// application interface still gets the button, the toggle, the zipped send
// and the button's removal.
TEST_F(AddinTest, AClientReachedOnlyByNameAndEventsGetsTheWholeRoad) {
  // Has to be set before connecting, so that the application object as well can be reached only by
  // name.
  client_->faults().dispatch_only = true;
  Connect();
  Window w = client_->OpenMail(WithAttachments());
  ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
  ASSERT_TRUE(b);
  Shown s = ShownBy(b.get());
  EXPECT_EQ(s.caption, kButtonCaption);
  // A single failed picture or mask put would have left the caption-only style.
  EXPECT_EQ(s.style, host::msoButtonIconAndCaption) << "the pictures were taken";
  EXPECT_EQ(s.visible, win::VARIANT_TRUE);
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  EXPECT_EQ(ShownBy(b.get()).tooltip, kTooltipOn);
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE);
  ComPtr<win::IDispatch> item = w.item();
  simhost::SendResult sent = client_->Send(w);
  ASSERT_EQ(sent.status, SendStatus::kSent) << ToUtf8(sent.error.description);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(item.get())),
            (std::vector<Text>{u"old.zip", u"report.zip"}));
  // The send closed the window, so the Close event came through and the add-in found and deleted
  // the button by name too.
  EXPECT_FALSE(StoredButtonWithTag(client_->layout_path())) << "closing deleted the button";
}

// The watched item's sinks as the client calls them: found through the
// connection point for the public ItemEvents identifier, invoked with raw
// dispatch identifiers. The client raises many other item events on the same
// sink (Write, PropertyChange, ...); those are ignored, and only Send zips.
TEST_F(AddinTest, TheItemSinkAnswersTheClientsOwnDispatchIdentifiers) {
  Connect();
  Window w = client_->OpenMail(WithAttachments());
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  ComPtr<win::IConnectionPointContainer> container = w.item().As<win::IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<win::IConnectionPoint> point;
  // The identifier is written out here instead of taken from host::ItemEvents, so a wrong constant
  // in the header could not agree with itself.
  ASSERT_EQ(container->FindConnectionPoint(win::MakeGuid("{0006303A-0000-0000-C000-000000000046}"),
                                           point.put()),
            win::S_OK);
  ComPtr<win::IEnumConnections> sinks;
  ASSERT_EQ(point->EnumConnections(sinks.put()), win::S_OK);
  win::CONNECTDATA found{};
  win::ULONG fetched = 0;
  ASSERT_EQ(sinks->Next(1, &found, &fetched), win::S_OK);
  // The enumerator hands out the pointer with a reference of its own. Attach takes that one over;
  // adding another would leave the sink alive for good.
  ComPtr<win::IUnknown> sink_unknown = ComPtr<win::IUnknown>::Attach(found.pUnk);
  ComPtr<win::IDispatch> sink = sink_unknown.As<win::IDispatch>();
  ASSERT_TRUE(sink);

  // Calls the sink the way a client does, with one positional argument that points at the caller's
  // flag. The detached variant owns nothing, so it needs no clearing.
  auto raise = [&](win::DISPID id, VARIANT_BOOL* cancel) {
    win::VARIANT arg = Variant::BoolRef(cancel).Detach();
    win::DISPPARAMS params{&arg, nullptr, 1, 0};
    return sink->Invoke(id, win::kNullIid, win::LOCALE_USER_DEFAULT, win::DISPATCH_METHOD, &params,
                        nullptr, nullptr, nullptr);
  };
  VARIANT_BOOL cancel = win::VARIANT_FALSE;
  // Switch and flag are both on at this point, so only the identifier keeps these events from
  // starting a pass.
  for (win::DISPID other : {0xF002 /* Write */, 0xF003 /* Open */, 0xF004 /* Close */}) {
    EXPECT_EQ(raise(other, &cancel), win::S_OK) << std::hex << other;
    EXPECT_EQ(Client::AttachmentsOf(w.item().get()),
              (std::vector<AttachmentData>{kReport, kArchive}));
  }
  // No send takes place in the client; the event alone has to change the item's attachments.
  EXPECT_EQ(raise(0xF005 /* Send */, &cancel), win::S_OK);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(w.item().get())),
            (std::vector<Text>{u"old.zip", u"report.zip"}));
  EXPECT_EQ(cancel, win::VARIANT_FALSE);
}

// Another listener of the item's Send, on the same connection point as the
// add-in: it sees the Cancel it is handed and may set it.
class SendListener : public win::EventListener<host::ItemEvents> {
 public:
  // Left empty, the listener only records and passes Cancel on as it came.
  std::optional<VARIANT_BOOL> set;
  std::vector<VARIANT_BOOL> seen;
  win::HRESULT Send(VARIANT_BOOL* cancel) override {
    // Recorded before it is overwritten, so `seen` holds what the earlier listeners left and not
    // this one's own value.
    seen.push_back(*cancel);
    if (set) *cancel = *set;
    return win::S_OK;
  }
};

// Cancel travels by reference (VT_BOOL|VT_BYREF) through every listener in
// turn: the add-in zips and leaves it as it came, cancelled or not.
TEST_F(AddinTest, SendLeavesTheByReferenceCancelAsItCame) {
  Connect();
  for (bool cancelled_before : {false, true}) {
    SCOPED_TRACE(cancelled_before ? "cancelled before the add-in" : "not cancelled");
    // Advised before the window opens, so before the add-in; `after` after it.
    ComPtr<host::_MailItem> item = client_->NewMailItem(WithAttachments());
    // The two listeners enclose the add-in. Whatever `before` leaves in Cancel has to reach
    // `after` unchanged, and any difference could only come from the add-in between them.
    auto before = win::MakeCom<SendListener>();
    auto after = win::MakeCom<SendListener>();
    if (cancelled_before) before->set = win::VARIANT_TRUE;
    win::DWORD cookie = 0;
    ASSERT_EQ(win::Advise(item.get(), host::ItemEvents::iid,
                          static_cast<win::IDispatch*>(before.get()), &cookie),
              win::S_OK);
    // Opening the window raises NewInspector, and that is when the add-in advises its own sink on
    // the item, after the first listener and ahead of the second.
    Window w = client_->OpenWindow(item.get());
    ASSERT_EQ(win::Advise(item.get(), host::ItemEvents::iid,
                          static_cast<win::IDispatch*>(after.get()), &cookie),
              win::S_OK);
    ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
    ASSERT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE);

    simhost::SendResult sent = client_->Send(w);
    EXPECT_EQ(before->seen, std::vector<VARIANT_BOOL>{win::VARIANT_FALSE});
    // For a send cancelled beforehand this is VARIANT_TRUE, so the add-in did not reset it;
    // otherwise VARIANT_FALSE, so it did not set it.
    EXPECT_EQ(after->seen, std::vector<VARIANT_BOOL>{win::ToVariantBool(cancelled_before)});
    EXPECT_EQ(sent.status, cancelled_before ? SendStatus::kCancelled : SendStatus::kSent);
    EXPECT_EQ(NamesOf(Client::AttachmentsOf(item.get())),
              (std::vector<Text>{u"old.zip", u"report.zip"}))
        << "the pass ran whatever Cancel said";
    // A cancelled send leaves its window open, while one that went out has closed it already.
    if (w.is_open()) client_->Close(w);
  }
}

TEST_F(AddinTest, OnlyTheMostRecentMailWindowIsWatched) {
  Connect();
  Window a = client_->OpenMail(WithAttachments());
  ASSERT_EQ(client_->Click(a, kButtonTag).error.number, 0);
  // This window finds the stored button pressed, so the flag stays on. Its item replaces the first
  // one in oMailItem, which ends the watch on the first.
  Window b = client_->OpenMail(WithAttachments());
  ASSERT_EQ(A::bZipOn(addin()), win::VARIANT_TRUE);

  ASSERT_EQ(client_->Send(a).status, SendStatus::kSent);
  // Switch and flag were both on for this send. The attachments stay as they were only because
  // nobody was listening to this item any more.
  EXPECT_EQ(Client::AttachmentsOf(a.item().get()),
            (std::vector<AttachmentData>{kReport, kArchive}));
  // The first window was no longer the watched one, so its closing did not clear the button or the
  // inspector, and the flag is still on here.
  ASSERT_EQ(client_->Send(b).status, SendStatus::kSent);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(b.item().get())),
            (std::vector<Text>{u"old.zip", u"report.zip"}));
}

TEST_F(AddinTest, AFailingPassGoesBackToTheClientThroughTheSend) {
  Connect();
  Window w = client_->OpenMail(WithAttachments());
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  client_->faults().attachments_add_ok = 0;
  simhost::SendResult sent = client_->Send(w);
  // The pass raises inside the Send handler, which does not catch it. The boundary turns the error
  // into a failing HRESULT, and the client gives up the send with the same error number.
  EXPECT_EQ(sent.status, SendStatus::kFailed);
  EXPECT_EQ(sent.error.number, kErrPathFileAccess);
  EXPECT_TRUE(w.is_open());
}

#ifdef _WIN32
// A temporary folder whose name the ANSI code page cannot say (a Japanese
// user name on a Western system): the pass's GetTempPathA gives it with '?'
// in place of those letters. The send fails before anything is taken off the
// message, and the error names the folder as the system has it.
TEST_F(AddinTest, ATempFolderTheCodePageCannotNameFailsTheSendSayingSo) {
  namespace fs = std::filesystem;
  const wchar_t* old = ::_wgetenv(L"TMP");
  // An unset TMP is remembered as an empty string. Giving _wputenv_s an empty value removes the
  // variable, so the restore below suits both cases. The copy is needed because changing the
  // environment may invalidate the pointer.
  std::wstring before = old ? old : L"";
  fs::path folder = fs::temp_directory_path() / L"t\u65e5\u672c";
  fs::create_directories(folder);
  // GetTempPathA looks at TMP before the other variables, so the pass is sent to this folder
  // without any change to the system.
  ASSERT_EQ(::_wputenv_s(L"TMP", folder.c_str()), 0);
  Connect();
  Window w = client_->OpenMail(WithAttachments());
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  simhost::SendResult sent = client_->Send(w);
  ::_wputenv_s(L"TMP", before.c_str());
  EXPECT_EQ(sent.status, SendStatus::kFailed);
  EXPECT_EQ(sent.error.number, kErrPathFileAccess);
  // wchar_t is a 16-bit unit on Windows, so the path can be copied unit by unit into a Text.
  std::wstring wide = folder.wstring();
  EXPECT_NE(sent.error.description.find(Text(wide.begin(), wide.end())), Text::npos)
      << ToUtf8(sent.error.description);
  EXPECT_NE(sent.error.description.find(u"cannot say"), Text::npos)
      << ToUtf8(sent.error.description);
  EXPECT_EQ(Client::AttachmentsOf(w.item().get()), (std::vector<AttachmentData>{kReport, kArchive}));
  std::error_code ec;
  // With an error code argument is_empty answers false when it cannot read the folder, so a folder
  // that has vanished fails the check as well.
  EXPECT_TRUE(fs::is_empty(folder, ec)) << "nothing made in it";
  fs::remove_all(folder, ec);
}
#endif

// ---- Closing ------------------------------------------------------------------

TEST_F(AddinTest, ClosingTheWatchedWindowDeletesItsButtonAndKeepsTheItemWatched) {
  Connect();
  Window w = client_->OpenMail(WithAttachments());
  ComPtr<host::_MailItem> item = w.mail_item();
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  // The bar is kept past the closing, so that it can be searched for the button afterwards.
  ComPtr<host::CommandBar> bar = w.standard_bar();
  client_->Close(w);

  EXPECT_FALSE(StoredButtonWithTag(client_->layout_path()));
  ComPtr<host::CommandBarControl> left;
  // The same search the add-in makes, by type and tag. Finding nothing is a success with a null
  // control, so the result code alone would not show that the button is gone.
  ASSERT_EQ(bar->FindControl(Variant(int32_t{1}).var(), Variant().var(), Variant(kButtonTag).var(),
                             Variant().var(), Variant().var(), left.put()),
            win::S_OK);
  EXPECT_FALSE(left);
  EXPECT_FALSE(A::oButtonZip(addin()));
  EXPECT_FALSE(A::oInspector(addin()));
  // Closing clears the button and the inspector but not the item, so a message sent after its
  // window has closed is still zipped.
  EXPECT_TRUE(win::SameObject(A::oMailItem(addin()), item.get()));

  // Closing does not touch the flag either: it is still on from the click, and the pass runs
  // without a window.
  ASSERT_EQ(client_->SendItem(item.get()).status, SendStatus::kSent);
  EXPECT_EQ(NamesOf(Client::AttachmentsOf(item.get())),
            (std::vector<Text>{u"old.zip", u"report.zip"}));

  // The next window makes a fresh button, off.
  Window next = client_->OpenMail();
  EXPECT_EQ(ShownBy(next.FindButton(kButtonTag).get()).state, host::msoButtonUp);
  EXPECT_EQ(A::bZipOn(addin()), win::VARIANT_FALSE);
}

// A hundred buttons made and deleted leave no bitmap behind: the add-in lets
// go of its pictures once the button has them, and the button's own copies go
// with the button.
TEST_F(AddinTest, ButtonsComingAndGoingLeaveNoBitmapBehind) {
  Connect();
  // Counted before the first window opens, so each comparison below measures only what the buttons
  // add.
  const size_t before = win::LiveBitmapPictures();
  for (int i = 0; i < 100; ++i) {
    Window w = client_->OpenMail();
    ComPtr<host::_CommandBarButton> b = w.FindButton(kButtonTag);
    ASSERT_TRUE(b) << i;
    // The icon style shows that both pictures were taken, so the counts below are not met by
    // buttons that have none.
    ASSERT_EQ(ShownBy(b.get()).style, host::msoButtonIconAndCaption) << i;
    std::vector<win::OLE_HANDLE> shown;
    for (const char16_t* name : {u"Picture", u"Mask"}) {
      win::OLE_HANDLE h = 0;
      ComPtr<win::IDispatch> pic = GetProperty(b.get(), name).ToDispatch();
      // Only the handle's value is kept. The picture reference ends with this turn of the loop and
      // cannot hold the bitmap alive past the closing.
      ASSERT_EQ(pic.As<host::IPicture>()->get_Handle(&h), win::S_OK);
      shown.push_back(h);
    }
    // The button's picture and mask, and nothing of the add-in's.
    ASSERT_EQ(win::LiveBitmapPictures(), before + 2) << i;
    // A reference held here would keep the deleted button, and with it the two bitmaps, alive past
    // the check.
    b.reset();
    client_->Close(w);
    for (win::OLE_HANDLE h : shown) ASSERT_FALSE(win::BitmapAlive(h)) << i;
  }
  EXPECT_EQ(win::LiveBitmapPictures(), before);
}

TEST_F(AddinTest, ClosingDeletesTheClosedWindowsButtonWhateverTheFieldHeld) {
  Connect();
  Window mail = client_->OpenMail();
  Window post = client_->OpenItem(host::olPost);  // oButtonZip: the post window's button
  ComPtr<host::_CommandBarButton> post_button = post.FindButton(kButtonTag);
  // Shows the mismatch the test is about: the button field belongs to the post window while the
  // watched inspector is still the mail window.
  ASSERT_TRUE(win::SameObject(A::oButtonZip(addin()), post_button.get()));
  ComPtr<host::CommandBar> mail_bar = mail.standard_bar();

  // The Close handler starts from the watched inspector and searches that window's bar, so what it
  // deletes does not depend on oButtonZip.
  client_->Close(mail);
  ComPtr<host::CommandBarControl> left;
  ASSERT_EQ(
      mail_bar->FindControl(Variant(int32_t{1}).var(), Variant().var(), Variant(kButtonTag).var(),
                            Variant().var(), Variant().var(), left.put()),
      win::S_OK);
  EXPECT_FALSE(left) << "the closed window's button is deleted";
  EXPECT_TRUE(post.FindButton(kButtonTag)) << "the other window's button is not";
  // The field is cleared although the post window's button still exists; the next window that
  // opens fills it again.
  EXPECT_FALSE(A::oButtonZip(addin()));
  EXPECT_FALSE(A::oInspector(addin()));
}

// ---- _Addin, through the vtable and by dispatch ---------------------------------

TEST_F(AddinTest, TheSettingsMethodsAnswerByIdentifierAndByName) {
  Connect();
  ComPtr<win::IDispatch> disp = addin_.As<win::IDispatch>();
  ASSERT_TRUE(disp);
  auto id_of = [&](const char16_t* name, win::DISPID* id) {
    win::LPOLESTR names[] = {const_cast<win::LPOLESTR>(win::AsOle(name))};
    return disp->GetIDsOfNames(win::kNullIid, names, 1, win::LOCALE_USER_DEFAULT, id);
  };
  // Invokes with at most one argument; *scode is the EXCEPINFO's.
  auto invoke = [&](win::DISPID id, win::WORD flags, const Variant* arg,
                    uint32_t* scode = nullptr) {
    // A plain copy of the variant's bits for the length of the call. `arg` stays the owner, so the
    // copy must not be cleared.
    win::VARIANT raw = arg ? arg->var() : win::VARIANT{};
    win::DISPPARAMS p{arg ? &raw : nullptr, nullptr, arg ? 1u : 0u, 0};
    win::EXCEPINFO ex{};
    win::HRESULT hr =
        disp->Invoke(id, win::kNullIid, win::LOCALE_USER_DEFAULT, flags, &p, nullptr, &ex, nullptr);
    if (scode) *scode = static_cast<uint32_t>(ex.scode);
    // The description belongs to the caller once Invoke returns. Freeing a null string is allowed,
    // which covers the calls that raise nothing.
    win::SysFreeString(ex.bstrDescription);
    return hr;
  };
  win::DISPID set_id = 0, check_id = 0;
  ASSERT_EQ(id_of(u"SetRegistryValues", &set_id), win::S_OK);
  // The different spelling shows that names are matched without regard to case.
  ASSERT_EQ(id_of(u"CHECKREGISTRYVALUES", &check_id), win::S_OK);
  EXPECT_EQ(set_id, 0x6003000B);
  EXPECT_EQ(check_id, 0x6003000C);
  win::DISPID none = 0;
  // OnConnection belongs to the object's other interface, and IDispatch answers for _Addin alone.
  EXPECT_EQ(id_of(u"OnConnection", &none), win::DISP_E_UNKNOWNNAME);

  // Writing does not change the loaded settings; loading again takes them in.
  // The record goes by reference with the record info of its type.
  win::unique_bstr text(u".txt .csv");
  settings::Tamrel_Settings record{0, text.get()};
  auto settings_type = win::MakeRecordInfo(
      {GUID_Tamrel_Settings, u"Tamrel_Settings", sizeof(settings::Tamrel_Settings)});
  Variant arg = Variant::RecordRef(&record, settings_type.get());
  ASSERT_EQ(invoke(set_id, win::DISPATCH_METHOD, &arg), win::S_OK);
  // Still the 1 loaded at the first start: the 0 has reached the registry only.
  EXPECT_EQ(A::iZipMailItems(addin()), 1);
  EXPECT_EQ(record.ZipMailItems, 0);
  ASSERT_EQ(invoke(check_id, win::DISPATCH_METHOD, nullptr), win::S_OK);
  EXPECT_EQ(A::iZipMailItems(addin()), 0);
  EXPECT_EQ(A::sIgnoreExtensions(addin()), u".txt .csv");

  // Through the vtable of the default interface.
  ComPtr<_Addin> vtable = addin_.As<_Addin>();
  ASSERT_TRUE(vtable);
  // The switch counts as on for any value other than zero. The -1 has to come back as -1 and not
  // be turned into 1.
  settings::Tamrel_Settings on{-1, text.get()};
  ASSERT_EQ(vtable->SetRegistryValues(&on), win::S_OK);
  ASSERT_EQ(vtable->CheckRegistryValues(), win::S_OK);
  EXPECT_EQ(A::iZipMailItems(addin()), -1);

  // Wrong calls are refused without touching the registry.
  Variant not_a_record(int32_t{0});
  // Same size and layout as the right record, so only the type's GUID can give it away.
  auto other_type = win::MakeRecordInfo({CLSID_Addin, u"Other", sizeof(settings::Tamrel_Settings)});
  Variant other_record = Variant::RecordRef(&record, other_type.get());
  Variant untyped_record = Variant::RecordRef(&record, nullptr);
  struct Bad {
    const char* what;
    win::DISPID id;
    uint16_t flags;
    const Variant* arg;
    win::HRESULT hr;
    uint32_t scode;
  };
  // In the codes starting 0x800A the low half is the error number: 0x000D is 13, a type mismatch,
  // and 0x01C2 is 450, a wrong number of arguments. A member that is not found is answered by the
  // result itself, with no exception record to check, hence the 0.
  const Bad bad[] = {
      {"a number for the record", set_id, win::DISPATCH_METHOD, &not_a_record,
       win::DISP_E_EXCEPTION, 0x800A000D},
      {"another record type", set_id, win::DISPATCH_METHOD, &other_record, win::DISP_E_EXCEPTION,
       0x800A000D},
      {"a record of no known type", set_id, win::DISPATCH_METHOD, &untyped_record,
       win::DISP_E_EXCEPTION, 0x800A000D},
      {"no record", set_id, win::DISPATCH_METHOD, nullptr, win::DISP_E_EXCEPTION, 0x800A01C2},
      {"an argument too many", check_id, win::DISPATCH_METHOD, &arg, win::DISP_E_EXCEPTION,
       0x800A01C2},
      {"read as a property", check_id, win::DISPATCH_PROPERTYGET, nullptr,
       win::DISP_E_MEMBERNOTFOUND, 0},
      {"an unknown identifier", 0x60030000, win::DISPATCH_METHOD, nullptr,
       win::DISP_E_MEMBERNOTFOUND, 0},
  };
  for (const Bad& b : bad) {
    uint32_t scode = 0;
    EXPECT_EQ(invoke(b.id, b.flags, b.arg, &scode), b.hr) << b.what;
    if (b.scode) {
      EXPECT_EQ(scode, b.scode) << b.what;
    }
  }
  // The refused records carried a switch of 0. Loading once more and still getting -1 shows that
  // none of them was written.
  ASSERT_EQ(vtable->CheckRegistryValues(), win::S_OK);
  EXPECT_EQ(A::iZipMailItems(addin()), -1);
}

}  // namespace
}  // namespace nelvik::addin
