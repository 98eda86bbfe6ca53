// varrowick-icon-sizes: writes the program's icon at the freedesktop sizes
// for the install, from one square picture (the page's logo):
//
//   varrowick-icon-sizes SOURCE.png OUT_DIR NAME SIZE...
//
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for every SIZE, the hicolor
// theme's layout. A build tool: it runs during the build and is never
// installed. Exits non-zero when the source cannot be read or is not square,
// or when a file cannot be written.

#include <cstdio>
#include <string>

#include <QDir>
#include <QImage>
#include <QString>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: varrowick-icon-sizes SOURCE.png OUT_DIR NAME SIZE...\n");
    return 2;
  }
  QImage source;
  if (!source.load(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "varrowick-icon-sizes: cannot read %s\n", argv[1]);
    return 1;
  }
  if (source.width() != source.height()) {
    std::fprintf(stderr, "varrowick-icon-sizes: %s is %dx%d, not square\n", argv[1], source.width(), source.height());
    return 1;
  }
  source = source.convertToFormat(QImage::Format_RGBA8888);
  const QString out = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
    const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
    const QImage scaled =
        size == source.width() ? source : source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!QDir().mkpath(dir) || !scaled.save(file, "PNG")) {
      std::fprintf(stderr, "varrowick-icon-sizes: cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
