// The add-in object as a client with a ribbon meets it, against the
// simulated mail client: the interface and its callbacks by name, the
// compose window's toggle and the command-bar button showing one flag.
#include "addin/ribbon.h"

#include <gtest/gtest.h>

#include <memory>

#include "addin/addin.h"
#include "addin/addin_test_access.h"
#include "addin/module.h"
#include "addin/test_support.h"
#include "platform/msgbox.h"
#include "simhost/client.h"
#include "simhost/ribbon_objects.h"

namespace nelvik::addin {
namespace {

using A = AddinTestAccess;
using simhost::Client;
using simhost::Window;
using win::ComPtr;
using win::Variant;

// The callbacks kRibbonXml names.
constexpr const char16_t* kCallbacks[] = {
    u"Ribbon_OnLoad",        u"ZipToggle_GetPressed", u"ZipToggle_OnAction",
    u"ZipToggle_GetVisible", u"ZipToggle_GetTip",     u"ZipToggle_GetImage",
};

bool Answers(win::IDispatch* disp, const char16_t* name) {
  Text copy(name);
  win::LPOLESTR names[] = {const_cast<win::LPOLESTR>(win::AsOle(copy.c_str()))};
  win::DISPID id = win::DISPID_UNKNOWN;
  return win::SUCCEEDED(disp->GetIDsOfNames(win::kNullIid, names, 1, 0, &id));
}

class RibbonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simhost::ClientOptions options;
    options.profile_dir = registry_.dir() + "/profile";
    client_ = std::make_unique<Client>(options);
    addin_ = win::MakeCom<Addin>();
    ribbon_ = win::QueryAs<host::IRibbonExtensibility>(static_cast<_Addin*>(addin_.get()));
    ASSERT_TRUE(ribbon_);
  }
  void TearDown() override {
    ribbon_.reset();
    EXPECT_EQ(addin_->OnDisconnection(host::ext_dm_HostShutdown, nullptr), win::S_OK);
    addin_.reset();
    client_->Shutdown();
    EXPECT_EQ(LiveObjects(), 0);
  }
  // Connected, with the ribbon loaded as a client loads it.
  void ConnectAndLoad() {
    ASSERT_EQ(
        addin_->OnConnection(client_->application().get(), host::ext_cm_Startup, nullptr, nullptr),
        win::S_OK);
    Call(u"Ribbon_OnLoad", {Variant(ComPtr<win::IDispatch>(ui_.get()))});
  }
  // A callback by name, through the ribbon interface's own IDispatch.
  Variant Call(const char16_t* name, std::vector<Variant> args) {
    return CallMethodOn(ribbon_.get(), name, std::move(args));
  }
  Variant CallToggle(const char16_t* name, const Window& w, std::vector<Variant> more = {}) {
    ComPtr<win::IDispatch> control(static_cast<win::IDispatch*>(
        win::MakeCom<simhost::RibbonControlObject>(
            kRibbonToggleId, Text(), win::QueryAs<win::IDispatch>(w.inspector().get()))
            .get()));
    std::vector<Variant> args{Variant(control)};
    for (Variant& v : more) args.push_back(std::move(v));
    return Call(name, std::move(args));
  }
  win::LONG ButtonState(const Window& w) {
    win::LONG state = 0;
    EXPECT_EQ(w.FindButton(kButtonTag)->get_State(&state), win::S_OK);
    return state;
  }

  testing::TempRegistry registry_;
  win::RecordingMessageBoxes boxes_;
  std::unique_ptr<Client> client_;
  ComPtr<Addin> addin_;
  ComPtr<host::IRibbonExtensibility> ribbon_;
  ComPtr<simhost::RibbonUIObject> ui_ = win::MakeCom<simhost::RibbonUIObject>();
};

TEST_F(RibbonTest, TheInterfaceIsPartOfTheObjectAndAnswersItsCallbacksByName) {
  // One object: the same IUnknown, and back to the add-in's interfaces.
  ComPtr<win::IUnknown> from_ribbon = win::QueryAs<win::IUnknown>(ribbon_.get());
  ComPtr<win::IUnknown> from_addin =
      win::QueryAs<win::IUnknown>(static_cast<_Addin*>(addin_.get()));
  EXPECT_EQ(from_ribbon.get(), from_addin.get());
  EXPECT_TRUE(win::QueryAs<host::IDTExtensibility2>(ribbon_.get()));

  // The callbacks are the ribbon side's; the object's own IDispatch answers
  // for _Addin, and the ribbon side knows nothing of _Addin.
  ComPtr<win::IDispatch> default_dispatch =
      win::QueryAs<win::IDispatch>(static_cast<_Addin*>(addin_.get()));
  for (const char16_t* name : kCallbacks) {
    EXPECT_TRUE(Answers(ribbon_.get(), name)) << ToUtf8(name);
    EXPECT_FALSE(Answers(default_dispatch.get(), name)) << ToUtf8(name);
  }
  EXPECT_FALSE(Answers(ribbon_.get(), u"CheckRegistryValues"));

  // The compose window gets the customization, through the vtable and by
  // name alike; every other window an empty text, never a null one.
  struct Case {
    const char16_t* ribbon_id;
    std::u16string_view xml;
  };
  for (const Case& c :
       {Case{host::kRibbonMailCompose, kRibbonXml}, Case{host::kRibbonMailRead, u""},
        Case{host::kRibbonExplorer, u""}, Case{u"", u""}}) {
    win::unique_bstr id(c.ribbon_id), xml;
    ASSERT_EQ(ribbon_->GetCustomUI(id.get(), xml.put()), win::S_OK);
    EXPECT_NE(xml.get(), nullptr);
    EXPECT_EQ(win::FromBstr(xml.get()), c.xml) << ToUtf8(c.ribbon_id);
    EXPECT_EQ(Call(u"GetCustomUI", {Variant(c.ribbon_id)}).ToText(), c.xml);
  }
}

TEST_F(RibbonTest, TheToggleAndTheButtonShowOneFlagWhicheverIsUsed) {
  ConnectAndLoad();
  Window w = client_->OpenMail();
  ui_->controls.clear();
  EXPECT_FALSE(CallToggle(u"ZipToggle_GetPressed", w).ToBool());
  EXPECT_EQ(CallToggle(u"ZipToggle_GetTip", w).ToText(), kTooltipOff);

  // Pressed: the flag, and that window's command-bar button, follow.
  CallToggle(u"ZipToggle_OnAction", w, {Variant::Bool(true)});
  EXPECT_EQ(A::bZipOn(*addin_), win::VARIANT_TRUE);
  EXPECT_EQ(ButtonState(w), host::msoButtonDown);
  win::unique_bstr tip;
  ASSERT_EQ(w.FindButton(kButtonTag)->get_TooltipText(tip.put()), win::S_OK);
  EXPECT_EQ(win::FromBstr(tip.get()), kTooltipOn);
  EXPECT_TRUE(CallToggle(u"ZipToggle_GetPressed", w).ToBool());
  EXPECT_EQ(CallToggle(u"ZipToggle_GetTip", w).ToText(), kTooltipOn);
  EXPECT_EQ(ui_->controls, std::vector<Text>{kRibbonToggleId}) << "its tips are read again";

  // Clicked: the toggle is invalidated and then shows the flag.
  ui_->controls.clear();
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  EXPECT_EQ(A::bZipOn(*addin_), win::VARIANT_FALSE);
  EXPECT_EQ(ui_->controls, std::vector<Text>{kRibbonToggleId});
  EXPECT_FALSE(CallToggle(u"ZipToggle_GetPressed", w).ToBool());

  // A button in another state is left alone by a click: no invalidation.
  ui_->controls.clear();
  ASSERT_EQ(w.FindButton(kButtonTag)->put_State(1), win::S_OK);
  ASSERT_EQ(client_->Click(w, kButtonTag).error.number, 0);
  EXPECT_TRUE(ui_->controls.empty());

  // A new window sets the one flag from its button: the toggle of the window
  // already open is told, so that it shows what its next send would do.
  ASSERT_EQ(w.FindButton(kButtonTag)->put_State(host::msoButtonUp), win::S_OK);
  CallToggle(u"ZipToggle_OnAction", w, {Variant::Bool(true)});
  ui_->controls.clear();
  simhost::MailSpec spec;
  spec.attachments.push_back({u"report.txt", std::string(5000, 'r')});
  Window mail = client_->OpenMail(spec);
  EXPECT_EQ(ui_->controls, std::vector<Text>{kRibbonToggleId});
  EXPECT_EQ(CallToggle(u"ZipToggle_GetPressed", w).ToBool(), A::bZipOn(*addin_) != 0);
  EXPECT_EQ(ButtonState(mail) == host::msoButtonDown, A::bZipOn(*addin_) != 0);

  // Pressed on, the send zips the attachments.
  CallToggle(u"ZipToggle_OnAction", mail, {Variant::Bool(true)});
  ASSERT_EQ(client_->Send(mail).status, simhost::SendStatus::kSent);
  std::vector<simhost::AttachmentData> sent = Client::AttachmentsOf(mail.item().get());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, u"report.zip");
}

TEST_F(RibbonTest, TheToggleIsShownWithTheSwitchAndItsPictureIsTheButtonsMasked) {
  ConnectAndLoad();
  Window w = client_->OpenMail();
  EXPECT_TRUE(CallToggle(u"ZipToggle_GetVisible", w).ToBool());
  A::iZipMailItems(*addin_) = 0;
  EXPECT_FALSE(CallToggle(u"ZipToggle_GetVisible", w).ToBool());

  // The button's picture, transparent where its mask is white, opaque
  // elsewhere: a ribbon draws no mask.
  auto read = [&](win::IUnknown* picture) {
    win::BitmapPixels pixels;
    EXPECT_EQ(win::ReadBitmapPicture(picture, 256, &pixels), win::S_OK);
    return pixels;
  };
  win::BitmapPixels shown = read(CallToggle(u"ZipToggle_GetImage", w).ToUnknown().get());
  auto button = [&](const char16_t* name) {
    return read(GetProperty(w.FindButton(kButtonTag).get(), name).ToDispatch().get());
  };
  win::BitmapPixels picture = button(u"Picture"), mask = button(u"Mask");
  ASSERT_EQ(shown.rgb.size(), picture.rgb.size());
  EXPECT_TRUE(shown.alpha);
  size_t transparent = 0;
  for (size_t i = 0; i < shown.rgb.size(); ++i) {
    const bool clear = mask.rgb[i] == 0xFFFFFF;
    transparent += clear;
    EXPECT_EQ(shown.rgb[i], clear ? 0u : 0xFF000000u | picture.rgb[i]) << "pixel " << i;
  }
  EXPECT_GT(transparent, 0u);
  EXPECT_LT(transparent, shown.rgb.size());
}

TEST_F(RibbonTest, ACallbackWithoutItsControlIsAnErrorAndDisconnectionDropsTheRibbon) {
  ConnectAndLoad();
  EXPECT_THROW(Call(u"ZipToggle_OnAction", {}), RuntimeError);
  EXPECT_THROW(Call(u"ZipToggle_GetPressed", {Variant(u"not a control")}), RuntimeError);
  EXPECT_EQ(A::bZipOn(*addin_), win::VARIANT_FALSE);
  // The add-in lets go of the client's ribbon when it is disconnected.
  ASSERT_EQ(addin_->OnBeginShutdown(nullptr), win::S_OK);
  ui_->AddRef();
  EXPECT_EQ(ui_->Release(), 1u);
}

}  // namespace
}  // namespace nelvik::addin
