// The program's own line icons, drawn from small SVG texts in the colour of
// the control that shows them, and redrawn when its colours change.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>

class QAbstractButton;
class QLabel;

namespace zelvan::ui {

enum class Icon {
  mark,
  microphone,
  plus,
  library,
  tasks,
  search,
  devices,
  settings,
  lock,
  collapse,
  expand,
  lightMode,
  darkMode,
  person,
  batterySaver,
  key,
  back,
  play,
  pause,
  stop,
  record,
  bookmarkAdd,
  expandMore,
  tune,
  close,
  information,
  error,
  checkCircle,
  save,
  history,
  restore,
  backup,
  download,
  chevronRight,
  restorePage,
  link,
  linkOff,
  refresh,
  archive,
  centerFocus,
  moreVertical,
  calendar,
  pencil,
  sparkle,
  memory,
  qrCode,
  newFolder,
  webhook,
  image,
  file,
  // A waste bin (deleting), a sound wave (a recording) and a warning sign.
  bin,
  soundWave,
  warning,
  // A folder, a subtitled screen (transcribing), a note with a pencil (the
  // user's own notes), a file of audio and two people (sharing).
  folder,
  subtitles,
  noteEdit,
  audioFile,
  people,
  // Two arrows chasing each other round a circle (changes carried between
  // devices).
  sync,
  // The tick of a ticked check box and the dot of a chosen radio button.
  tick,
  dot,
  // A board's three columns (managing them).
  columns,
  // An open folder (the chosen notebook), a box with an arrow leaving it
  // (opening elsewhere), a clipboard (pasting), a paper clip (attaching a
  // file) and a letter beside a character of another script (translating).
  folderOpen,
  openInNew,
  paste,
  attach,
  translate,
  // A folder with a cog (managing notebooks) and the rows of a list (a
  // view as a list).
  folderSettings,
  list,
};

// The icon drawn in `color` at `size` logical pixels.
QIcon makeIcon(Icon icon, const QColor& color, int size = 24);

// Gives `button` the icon in its own text colour, redrawn whenever its
// palette or style changes (a change of theme).
void setThemedIcon(QAbstractButton* button, Icon icon);
// The same in the colour of `role` of its palette (the primary colour of
// source chips, for one).
void setThemedIcon(QAbstractButton* button, Icon icon, QPalette::ColorRole role);
// Gives `label` the picture of the icon at `size` in its own text colour,
// redrawn in the same way.
void setThemedIcon(QLabel* label, Icon icon, int size);

}  // namespace zelvan::ui
