// Test tool: moves the slide show of the office accepting on UNO pipe argv[1] to its next slide and
// prints the new 0-based slide index ("index N"); exit status 1 on a failure.
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include <cstdio>

using namespace com::sun::star;
using com::sun::star::uno::Reference;
using com::sun::star::uno::UNO_QUERY;
using com::sun::star::uno::UNO_QUERY_THROW;

// The UNO runtime is never torn down; a sanitizer build must not count that as a leak.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    rtl::Bootstrap::set("URE_MORE_TYPES", "file:///usr/lib/libreoffice/program/types/offapi.rdb");
    auto local = cppu::defaultBootstrap_InitialComponentContext("file:///usr/lib/libreoffice/program/unorc");
    auto conn = connection::Connector::create(local)->connect("pipe,name=" + rtl::OUString::createFromAscii(argv[1]));
    auto br = bridge::BridgeFactory::create(local)->createBridge(rtl::OUString(), "urp", conn, nullptr);
    Reference<uno::XComponentContext> ctx(br->getInstance("StarOffice.ComponentContext"), UNO_QUERY_THROW);
    Reference<presentation::XPresentationSupplier> doc(frame::Desktop::create(ctx)->getCurrentComponent(), UNO_QUERY_THROW);
    Reference<presentation::XPresentation2> pres(doc->getPresentation(), UNO_QUERY_THROW);
    auto controller = pres->getController();
    if (!controller.is()) return 1;
    controller->gotoNextSlide();
    std::printf("index %d\n", int(controller->getCurrentSlideIndex()));
    std::fflush(stdout);
    Reference<lang::XComponent>(br, UNO_QUERY_THROW)->dispose();
    return 0;
  } catch (const uno::Exception& e) {
    std::fprintf(stderr, "%s\n", rtl::OUStringToOString(e.Message, RTL_TEXTENCODING_UTF8).getStr());
    return 1;
  }
}
