package android.app;

class UiAutomationConnection implements IUiAutomationConnection {
  UiAutomationConnection() {}
}
