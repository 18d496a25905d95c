package android.view.accessibility;

import android.graphics.Rect;
import mavrikon.stub.Scenario;

public class AccessibilityNodeInfo {
  private final Scenario.Spec spec;
  private boolean recycled;

  public AccessibilityNodeInfo(Scenario.Spec spec) {
    this.spec = spec;
    Scenario.live++;
  }

  public CharSequence getText() { return spec.text; }
  public CharSequence getContentDescription() { return spec.desc; }
  public CharSequence getClassName() { return spec.cls; }
  public boolean isEnabled() { return spec.enabled; }
  public boolean isClickable() { return spec.clickable; }
  public boolean isVisibleToUser() { return spec.visible; }
  public void getBoundsInScreen(Rect r) {
    r.left = spec.left;
    r.top = spec.top;
    r.right = spec.right;
    r.bottom = spec.bottom;
  }
  public int getChildCount() { return spec.children.size(); }
  public AccessibilityNodeInfo getChild(int i) {
    android.os.SystemClock.advance(Scenario.cost);
    Scenario.Spec child = spec.children.get(i);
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
