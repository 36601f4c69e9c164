// The exit-confirmation box.
#pragma once

// Shows the box; returns the character code of the key pressed.
int confirm_exit();
