// The UNO side of the Impress backend, built as the module libbrevant_impress_uno.so: a urp bridge over
// a named pipe to the user's running office, and the few remote queries the slide capture needs. Called
// from the backend's worker thread; disconnect() from any thread.
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/drawing/XDrawPage.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XDesktop.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XMultiServiceFactory.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include <mutex>

#include "Platform/Scripting/ImpressBridge.h"

using namespace com::sun::star;
using com::sun::star::uno::Reference;
using com::sun::star::uno::UNO_QUERY;
using rtl::OUString;

namespace brevant::impress {
namespace {

// The length is passed along, so text with an embedded NUL is not cut at it.
std::string utf8(const OUString& s) {
  const rtl::OString o = rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8);
  return std::string(o.getStr(), size_t(o.getLength()));
}
OUString ou(const std::string& s) {
  return rtl::OStringToOUString(rtl::OString(s.c_str(), sal_Int32(s.size())), RTL_TEXTENCODING_UTF8);
}

// One connection to one office. `_bridge` and `_remote` are set together by connect() and cleared
// together by disconnect(). Queries go through guarded(), which works on its own copy of the
// remote context and holds no lock during the call, so another thread can enter disconnect()
// meanwhile.
class UnoBridge final : public Bridge {
 public:
  ~UnoBridge() override { disconnect(); }

  bool connect(const std::string& pipeName, std::string& error) override {
    // An earlier bridge is disposed first; storing the new one over it would only drop the
    // reference.
    disconnect();
    try {
      Reference<uno::XComponentContext> local = localContext();
      // The name must match the one in the accept handed to the office: for process 4321 this is
      // "pipe,name=brevant_4321". With nobody listening the connect throws, and the caller gets
      // false with the message.
      Reference<connection::XConnection> conn =
          connection::Connector::create(local)->connect(ou("pipe,name=" + pipeName));
      // The null last argument is the instance provider: this side offers the office no objects of
      // its own.
      Reference<bridge::XBridge> br =
          bridge::BridgeFactory::create(local)->createBridge(OUString(), "urp", conn, nullptr);
      Reference<uno::XComponentContext> remote(br->getInstance("StarOffice.ComponentContext"), UNO_QUERY);
      if (!remote.is()) {
        error = "the office gave no component context";
        // The bridge is not in `_bridge` yet, so disconnect() could not reach it; it has to be
        // disposed here.
        Reference<lang::XComponent>(br, UNO_QUERY)->dispose();
        return false;
      }
      // Locked only for the two assignments, after the remote steps, so connected() in another
      // thread does not wait for the office.
      std::lock_guard lock(_mutex);
      _bridge = br;
      _remote = remote;
      return true;
    } catch (const uno::Exception& e) {
      error = utf8(e.Message);
      return false;
    }
  }

  bool connected() override {
    std::lock_guard lock(_mutex);
    // Tells whether a context is held and does not ask the office. One that has ended still counts
    // as connected until a query fails with a DisposedException and drops the connection.
    return _remote.is();
  }

  void disconnect() override {
    Reference<bridge::XBridge> br;
    {
      // The references are taken out under the lock and the bridge is disposed after it is
      // released, so a slow dispose does not hold up connected() or remote(). A second call finds
      // nothing and returns.
      std::lock_guard lock(_mutex);
      br = _bridge;
      _bridge.clear();
      _remote.clear();
    }
    if (!br.is()) return;
    try {
      Reference<lang::XComponent> comp(br, UNO_QUERY);
      // Disposing makes calls pending on this bridge end with a DisposedException. That is how a
      // query that overran its time in the backend gets its worker thread back.
      if (comp.is()) comp->dispose();
    } catch (const uno::Exception&) {
    }
  }

  Outcome product(std::string& name, std::string& version, std::string& error) override {
    return guarded(error, [&](const Reference<uno::XComponentContext>& ctx) {
      Reference<container::XNameAccess> product = configuration(ctx, "/org.openoffice.Setup/Product");
      if (!product.is()) return Outcome::absent;
      // A value that is not a string leaves its variable empty and the outcome is still `ok`; a
      // missing name throws and becomes `failed`.
      OUString n, v;
      product->getByName("ooName") >>= n;
      product->getByName("ooSetupVersion") >>= v;
      name = utf8(n);
      version = utf8(v);
      return Outcome::ok;
    });
  }

  // Looks at the office's current document only, whether its show runs or not. With a text
  // document current the outcome is `absent`, even if a presentation is open behind it.
  Outcome hasPresentation(std::string& error) override {
    return guarded(error, [&](const Reference<uno::XComponentContext>& ctx) {
      return presentation(ctx).is() ? Outcome::ok : Outcome::absent;
    });
  }

  Outcome showBounds(Bounds& bounds, std::string& error) override {
    return guarded(error, [&](const Reference<uno::XComponentContext>& ctx) {
      // Filled by the same lookup that finds the presentation, so the window measured below
      // belongs to that very document.
      Reference<lang::XComponent> doc;
      Reference<presentation::XPresentation2> pres = presentation(ctx, &doc);
      if (!pres.is() || !pres->isRunning()) return Outcome::absent;
      // A full-screen show has a window of its own on the screen the display setting names; otherwise it
      // runs in the document's window.
      Reference<beans::XPropertySet> settings(pres, UNO_QUERY);
      bool fullScreen = false;
      if (settings.is()) settings->getPropertyValue("IsFullScreen") >>= fullScreen;
      // Each step yields null when the one before it did, so the single check of `window` covers
      // the whole chain.
      Reference<frame::XModel> model(doc, UNO_QUERY);
      Reference<frame::XController> controller = model.is() ? model->getCurrentController() : nullptr;
      Reference<frame::XFrame> frame = controller.is() ? controller->getFrame() : nullptr;
      Reference<awt::XWindow> window = frame.is() ? frame->getContainerWindow() : nullptr;
      if (!window.is()) return Outcome::absent;
      const awt::Rectangle r = window->getPosSize();
      // Sets the first five members; `display` and `documentTitle` return to their defaults, 0 and
      // empty, and are filled only for a full-screen show.
      bounds = Bounds{r.X, r.Y, r.Width, r.Height, fullScreen};
      if (fullScreen) {
        bounds.display = displaySetting(ctx, settings);
        OUString title;
        Reference<beans::XPropertySet> frameProps(frame, UNO_QUERY);
        if (frameProps.is()) frameProps->getPropertyValue("Title") >>= title;
        bounds.documentTitle = utf8(title);
      }
      return Outcome::ok;
    });
  }

  Outcome currentSlide(int64_t& index, std::string& error) override {
    return guarded(error, [&](const Reference<uno::XComponentContext>& ctx) {
      Reference<presentation::XSlideShowController> c = showController(ctx);
      if (!c.is()) return Outcome::absent;
      const sal_Int32 i = c->getCurrentSlideIndex();
      // A negative index names no slide. Passed on, -1 would become slide 0 when the backend adds
      // 1.
      if (i < 0) return Outcome::absent;
      index = i;
      return Outcome::ok;
    });
  }

  Outcome slideShapes(int64_t index, std::vector<Shape>& shapes, std::string& error) override {
    return guarded(error, [&](const Reference<uno::XComponentContext>& ctx) {
      Reference<presentation::XSlideShowController> c = showController(ctx);
      // The range check comes before the narrowing to sal_Int32 below. With 10 slides, 0 to 9
      // pass; the backend's slide 0 arrives as -1 and is `absent`.
      if (!c.is() || index < 0 || index >= c->getSlideCount()) return Outcome::absent;
      Reference<drawing::XDrawPage> page = c->getSlideByIndex(sal_Int32(index));
      if (!page.is()) return Outcome::absent;
      shapes.clear();
      // Gives one entry per top-level shape, in page order; a group is a single entry. Each shape
      // costs several remote calls, all within the one time limit of the query. A shape removed
      // meanwhile makes getByIndex throw, which fails the whole query.
      for (sal_Int32 i = 0, n = page->getCount(); i < n; ++i) {
        Shape s;
        Reference<beans::XPropertySet> props(page->getByIndex(i), UNO_QUERY);
        // Null for a shape that has no text interface; its entry is kept with empty text.
        Reference<text::XTextRange> text(props, UNO_QUERY);
        if (props.is()) {
          try {
            props->getPropertyValue("Visible") >>= s.visible;
          } catch (const beans::UnknownPropertyException&) {
            s.visible = true;  // shapes without the property are always shown
          }
        }
        if (text.is()) s.text = utf8(text->getString());
        shapes.push_back(std::move(s));
      }
      return Outcome::ok;
    });
  }

 private:
  // One local UNO context per process, shared by all bridges. The outcome of the first attempt is
  // final: after a failure each later connect() reports the same text. The exception is caught
  // inside call_once, since one that escaped would leave the flag unset and run the setup again.
  static Reference<uno::XComponentContext> localContext() {
    static std::once_flag once;
    static Reference<uno::XComponentContext> ctx;
    static std::string failure;
    std::call_once(once, [] {
      try {
        // The office's own type libraries, so the bridge knows every interface it is handed.
        rtl::Bootstrap::set("URE_MORE_TYPES", "file://" BREVANT_LO_PROGRAM_DIR "/types/offapi.rdb");
        // Must follow the Bootstrap::set above, as the variable is read while the context is
        // built. The folder is fixed when the module is built and must be absolute to form a valid
        // file URL.
        ctx = cppu::defaultBootstrap_InitialComponentContext("file://" BREVANT_LO_PROGRAM_DIR "/unorc");
      } catch (const uno::Exception& e) {
        failure = utf8(e.Message);
      }
    });
    if (!ctx.is()) throw uno::RuntimeException(ou("UNO runtime not available: " + failure));
    return ctx;
  }

  // Opens a read-only view of the configuration at `nodePath`, which must be ASCII. `ctx` is the
  // remote context, so these are the office's settings and not those of this process.
  static Reference<container::XNameAccess> configuration(const Reference<uno::XComponentContext>& ctx,
                                                         const char* nodePath) {
    Reference<lang::XMultiServiceFactory> provider(
        ctx->getValueByName("/singletons/com.sun.star.configuration.theDefaultProvider"), UNO_QUERY);
    if (!provider.is()) return nullptr;
    beans::PropertyValue path;
    path.Name = "nodepath";
    path.Value <<= OUString::createFromAscii(nodePath);
    uno::Sequence<uno::Any> args(1);
    args.getArray()[0] <<= path;
    return Reference<container::XNameAccess>(
        provider->createInstanceWithArguments("com.sun.star.configuration.ConfigurationAccess", args),
        UNO_QUERY);
  }

  // The presentation's "Display", which is the office's setting Misc/Display; read there when the
  // presentation does not give it.
  static int32_t displaySetting(const Reference<uno::XComponentContext>& ctx,
                                const Reference<beans::XPropertySet>& presentation) {
    sal_Int32 display = 0;
    try {
      // The extraction is part of the condition: a value that is not an integer falls through to
      // the configuration. If that holds 2, the result is 2, which the backend maps to the second
      // monitor.
      if (presentation.is() && (presentation->getPropertyValue("Display") >>= display)) return display;
    } catch (const beans::UnknownPropertyException&) {
    }
    Reference<container::XNameAccess> misc = configuration(ctx, "/org.openoffice.Office.Impress/Misc");
    // Asked first because getByName throws for a missing name, which would fail all of showBounds;
    // this way 0, the external screen, remains.
    if (misc.is() && misc->hasByName("Display")) misc->getByName("Display") >>= display;
    return display;
  }

  // The copy keeps the context object alive for the running query even when disconnect() clears
  // the member.
  Reference<uno::XComponentContext> remote() {
    std::lock_guard lock(_mutex);
    return _remote;
  }

  // Runs `body` with the remote context and turns exceptions into `failed` with a non-empty
  // `error`. DisposedException derives from uno::Exception, so its handler must stay first.
  template <class F>
  Outcome guarded(std::string& error, F&& body) {
    Reference<uno::XComponentContext> ctx = remote();
    if (!ctx.is()) {
      error = "not connected";
      return Outcome::failed;
    }
    try {
      return body(ctx);
    } catch (const lang::DisposedException& e) {
      error = "the office connection is gone: " + utf8(e.Message);
      // Makes connected() false, so the backend's next attach() looks for an office again.
      disconnect();
    } catch (const uno::Exception& e) {
      error = utf8(e.Message);
      if (!bridgeAlive()) disconnect();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) error = "remote call failed";
    return Outcome::failed;
  }

  bool bridgeAlive() {
    Reference<bridge::XBridge> br;
    {
      std::lock_guard lock(_mutex);
      br = _bridge;
    }
    return br.is();
  }

  static Reference<presentation::XPresentation2> presentation(const Reference<uno::XComponentContext>& ctx,
                                                              Reference<lang::XComponent>* docOut = nullptr) {
    Reference<frame::XDesktop2> desktop = frame::Desktop::create(ctx);
    Reference<lang::XComponent> doc = desktop->getCurrentComponent();
    // A null document or one of another kind gives a null supplier, so one check serves both.
    Reference<presentation::XPresentationSupplier> supplier(doc, UNO_QUERY);
    if (!supplier.is()) return nullptr;
    if (docOut) *docOut = doc;
    return Reference<presentation::XPresentation2>(supplier->getPresentation(), UNO_QUERY);
  }

  static Reference<presentation::XSlideShowController> showController(
      const Reference<uno::XComponentContext>& ctx) {
    Reference<presentation::XPresentation2> pres = presentation(ctx);
    if (!pres.is() || !pres->isRunning()) return nullptr;
    Reference<presentation::XSlideShowController> c = pres->getController();
    // The controller is asked as well as the presentation; unless both say the show runs, the
    // slide queries give `absent`.
    if (!c.is() || !c->isRunning()) return nullptr;
    return c;
  }

  // Guards the two references below; no query runs while it is held.
  std::mutex _mutex;
  Reference<bridge::XBridge> _bridge;
  Reference<uno::XComponentContext> _remote;
};

}  // namespace
}  // namespace brevant::impress

// The backend looks this up with dlsym by its exact name, hence the C linkage and default
// visibility. The caller owns the object; its destructor lives in this module, which must stay
// loaded as long as the object exists.
extern "C" __attribute__((visibility("default"))) brevant::impress::Bridge* brevant_impress_bridge_create() {
  return new brevant::impress::UnoBridge();
}
