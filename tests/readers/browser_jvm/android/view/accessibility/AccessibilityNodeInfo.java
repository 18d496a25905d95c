package android.view.accessibility;

import android.graphics.Rect;
import mavrikon.stub.Scenario;

public class AccessibilityNodeInfo {
  private final Scenario.Node node;
  private boolean recycled;

  public AccessibilityNodeInfo(Scenario.Node node) {
    this.node = node;
    Scenario.live++;
  }

  public CharSequence getText() { return node.text; }
  public CharSequence getContentDescription() { return node.desc; }
  public CharSequence getClassName() { return node.cls; }
  public boolean isEnabled() { return node.enabled; }
  public boolean isClickable() { return node.clickable; }
  public boolean isVisibleToUser() { return node.visible; }
  public void getBoundsInScreen(Rect r) {
    r.left = node.left;
    r.top = node.top;
    r.right = node.right;
    r.bottom = node.bottom;
  }
  public int getChildCount() { return node.children.size(); }
  public AccessibilityNodeInfo getChild(int i) {
    android.os.SystemClock.advance(Scenario.cost);
    Scenario.Node child = node.children.get(i);
    // A child whose class is "(gone)" has left the window since the count was read.
    if ("(gone)".equals(child.cls)) return null;
    return new AccessibilityNodeInfo(child);
  }
  public void recycle() {
    if (recycled) throw new IllegalStateException("recycled twice");
    recycled = true;
    Scenario.live--;
  }
}
