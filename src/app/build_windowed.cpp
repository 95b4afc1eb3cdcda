/*
 * Defines buildGUI for the windowed program; without extern the const would be file-local.
 */
namespace wendlo::app {
extern const char* const buildGUI = "1";
}
