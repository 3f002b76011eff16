// The application version shown in pages; must match the project version in CMakeLists.txt.
export const APP_VERSION = '0.2.4';
