package android.util;

import org.xmlpull.v1.XmlSerializer;

public final class Xml {
  public static XmlSerializer newSerializer() { return new org.kxml2.io.KXmlSerializer(); }
}
