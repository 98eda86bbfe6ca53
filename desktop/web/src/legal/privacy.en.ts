// The English privacy policy, shown by the settings dialog; a constant of the build.
export const privacyEn = `# Varrowick Privacy Policy

**Last updated: April 6, 2026**

**Effective date: April 6, 2026**

Varrowick ("the application", "we") is a tool for sending files, folders and short messages between your own devices and the devices of people near you, over the local network you share. This policy explains what the application keeps on your device, what it sends over the network, and what it never does. Please read it before you use the application.

---

## 1. Our Core Privacy Commitment

**Varrowick sends your files and messages only over your local network, straight from one device to the other. It has no cloud servers and no accounts, and it collects, uploads and stores no personal data on any server of ours.**

Everything you exchange stays on the two devices involved. The one time the application reaches beyond your local network is to show a preview of a web link, as section 3 explains.

---

## 2. Information We Collect

### 2.1 What we do not collect

We do not collect, receive or store any of the following:

- Identity data such as your name, e-mail address or phone number
- The content of the files and messages you send or receive
- Your location
- Your contacts, photos or other personal files
- Advertising identifiers
- Usage analytics or statistics of any kind

### 2.2 What is stored on your device

| Data             | Purpose                  | Where it is stored         |
|------------------|--------------------------|----------------------------|
| Device key pair  | Identify this device     | App data folder            |
| Nickname, avatar | Shown to other devices   | App data folder            |
| Message history  | Past messages, transfers | SQLite database, encrypted |
| Favorites        | Kept for sending again   | Database, app data folder  |
| Received files   | Files sent to you        | ~/Downloads/Varrowick/     |

> Received files are saved as ordinary files and are not encrypted on disk; they go to the folder chosen under Settings. Only the message history in the database is encrypted; the short preview of each conversation's last message, your favorites, the names of devices and your settings are stored without encryption. Anyone who can read your user account's files can read them.

---

## 3. Network Permissions

| Permission             | Purpose                                  |
|------------------------|------------------------------------------|
| Local network (UDP)    | Find devices by broadcast announcements  |
| Local network (TCP)    | Messages and files over TLS              |
| Internet (HTTP, HTTPS) | Previews of web links named in messages  |

**Apart from link previews, Varrowick never connects to the internet.** When a message or a favorite consists of exactly one web address, the application fetches that public page, and the picture it names, directly from its website to show a card with the page's title, description and picture. The website sees your IP address, as it would if you opened the link yourself; no cookies or account details are sent. Addresses on this computer or on your local network are never fetched for a preview. Connections to other devices go only to devices found on your local network or to an address you enter yourself.

---

## 4. Data Security

1. Every connection between devices uses TLS with the devices' own self-signed certificates; it cannot be switched off.
2. Message contents in the local history are encrypted with AES-256-GCM, using a key derived from this device's identity. The key lives in the same data folder, so this protects a copied database file, not an unlocked user account.
3. Each device has its own key pair and certificate and is recognised by the SHA-256 fingerprint of that certificate.
4. A device is trusted on first use: the first time two devices connect, each remembers the other's fingerprint, and a later connection with a changed certificate is refused. There is no pairing code; to be sure, compare the fingerprint shown in Settings on one device with the one its contact info shows on the other.

With auto-save turned on in Settings, file offers from any connected device are accepted without asking you.

---

## 5. Third-Party Services

The application contains none of the following kinds of software kit:

- Analytics
- Advertising
- Push notifications
- Social sharing
- Crash reporting

Varrowick is built with open-source components, such as Qt, OpenSSL, SQLite and Vue, each used under its own licence (for example LGPL, Apache 2.0 or MIT). They neither collect data nor communicate with anyone on their own.

---

## 6. Children's Privacy

The application is not meant for children under 13. It collects no personal data from anyone, children included.

---

## 7. Data Deletion

Because everything is stored on your device, you can delete it yourself at any time, without asking us:

- In the application: delete a contact to remove it and all of its chat history, and remove favorites you no longer need
- Delete received files from your download folder like any other file
- Uninstall the application and delete its data folder to remove everything it has stored

---

## 8. Changes to This Policy

If this policy changes, we will announce it in the application or in the release notes of the new version.

---

## 9. Contact Us

If you have any questions about this policy, please contact us:

- E-mail: privacy@varrowick.example

---

*This policy applies to all client versions of Varrowick (Windows, macOS, Linux, iOS and Android).*
`
