#pragma once

class QApplication;
class QIcon;

// The "Carbon" look: a dark Fusion palette, and Segoe UI 9 pt or the system
// sans font at 9 pt where it is missing.
void ApplyCarbonStyle(QApplication& application);

// The program's icon (window and tray), drawn so that no image file is needed.
QIcon VexmoorIcon();
