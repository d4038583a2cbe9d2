// Test tool: drives the slide show of the office accepting on UNO pipe argv[1], the way a user does.
//   impress_show PIPE start    starts the show of the open presentation, returns once it runs
//   impress_show PIPE next     moves to the next slide
//   impress_show PIPE goto N   shows the slide with 0-based index N
// Prints the show's 0-based slide index afterwards ("index N"); exit status 1 on a failure.
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace com::sun::star;
using com::sun::star::uno::Reference;
using com::sun::star::uno::UNO_QUERY;
using com::sun::star::uno::UNO_QUERY_THROW;

// The UNO runtime is never torn down; a sanitizer build must not count that as a leak.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string verb = argv[2];
  if (verb == "goto" && argc < 4) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  try {
    rtl::Bootstrap::set("URE_MORE_TYPES", "file:///usr/lib/libreoffice/program/types/offapi.rdb");
    auto local = cppu::defaultBootstrap_InitialComponentContext("file:///usr/lib/libreoffice/program/unorc");
    Reference<connection::XConnection> conn;
    // The office opens its pipe a moment after its window appears.
    for (;;) {
      try {
        conn = connection::Connector::create(local)->connect("pipe,name=" +
                                                             rtl::OUString::createFromAscii(argv[1]));
        break;
      } catch (const connection::NoConnectException&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    auto br = bridge::BridgeFactory::create(local)->createBridge(rtl::OUString(), "urp", conn, nullptr);
    Reference<uno::XComponentContext> ctx(br->getInstance("StarOffice.ComponentContext"), UNO_QUERY_THROW);
    Reference<presentation::XPresentationSupplier> doc(frame::Desktop::create(ctx)->getCurrentComponent(),
                                                       UNO_QUERY_THROW);
    Reference<presentation::XPresentation2> pres(doc->getPresentation(), UNO_QUERY_THROW);
    if (verb == "start") pres->start();
    Reference<presentation::XSlideShowController> controller;
    // A show that was just started has its controller once it runs.
    while (!(controller = pres->getController()).is() || !controller->isRunning()) {
      if (verb != "start" || std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "no slide show runs\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (verb == "next") controller->gotoNextSlide();
    if (verb == "goto") controller->gotoSlideIndex(std::atoi(argv[3]));
    std::printf("index %d\n", int(controller->getCurrentSlideIndex()));
    std::fflush(stdout);
    Reference<lang::XComponent>(br, UNO_QUERY_THROW)->dispose();
    return 0;
  } catch (const uno::Exception& e) {
    std::fprintf(stderr, "%s\n", rtl::OUStringToOString(e.Message, RTL_TEXTENCODING_UTF8).getStr());
    return 1;
  }
}
