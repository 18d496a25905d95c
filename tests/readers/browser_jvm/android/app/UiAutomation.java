package android.app;

import android.accessibilityservice.AccessibilityServiceInfo;
import android.os.Looper;
import android.view.accessibility.AccessibilityNodeInfo;
import mavrikon.stub.Scenario;

public final class UiAutomation {
  private final AccessibilityServiceInfo info = new AccessibilityServiceInfo();

  UiAutomation(Looper looper, IUiAutomationConnection connection) {
    if (looper == null || connection == null) throw new IllegalArgumentException("no looper or connection");
    info.flags = 0x2 | 0x40;
  }
  private void connect(int flags) { Scenario.log("connect " + flags); }
  private void disconnect() { Scenario.log("disconnect"); }
  public AccessibilityServiceInfo getServiceInfo() { return info; }
  public void setServiceInfo(AccessibilityServiceInfo i) { Scenario.log("flags " + i.flags); }
  public AccessibilityNodeInfo getRootInActiveWindow() { return Scenario.rootNode(); }
}
