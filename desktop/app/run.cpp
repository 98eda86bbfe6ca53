#include "desktop/app/run.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "desktop/app/options.hpp"
#include "desktop/app/shell.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/context/app_info.hpp"
#include "desktop/window/embedded_files.hpp"

namespace varrowick::desktop {

using context::qstr;

int run(int argc, char** argv, const RunHooks& hooks) {
  // The web engine learns its schemes before the application exists.
  window::register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setApplicationName(qstr(context::PRODUCT_NAME));
  QApplication::setApplicationVersion(qstr(context::VERSION));
  QApplication::setDesktopFileName(qstr(context::IDENTIFIER));
  QApplication qt(argc, argv);
  // Closing the window never ends the program; only the quit road does.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList arguments = QApplication::arguments().mid(1);
  std::vector<std::string> args;
  for (const QString& a : arguments) args.push_back(a.toStdString());
  auto options = app::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }

  // Before anything logs or a service exists: a second launch only wakes
  // the first.
  app::SingleInstance instance(app::runtime_dir());
  switch (instance.claim(arguments)) {
    case app::SingleInstance::Claim::HandedOver:
      return 0;
    case app::SingleInstance::Claim::Failed:
      std::fprintf(stderr, "Varrowick cannot start: %s\n", instance.error().toLocal8Bit().constData());
      return 1;
    case app::SingleInstance::Claim::First:
      break;
  }

  app::Shell shell(std::move(*options), hooks);
  if (!shell.start()) return 1;
  QObject::connect(&instance, &app::SingleInstance::second_launch, &qt, [&shell] { shell.bring_to_front(); });
  const int code = QApplication::exec();
  shell.shut_down();
  return code;
}

}  // namespace varrowick::desktop
